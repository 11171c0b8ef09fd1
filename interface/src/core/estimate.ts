// Estimated output size of a job, shown before it is converted.
import type { Job } from './types';

/** Number of zoom levels the job's output will hold (at least 1). */
export function zoomLevels(job: Pick<Job, 'zoom' | 'nativeMaxZoom' | 'minZoomFloor'>): number {
  const top = job.zoom.max ?? job.nativeMaxZoom ?? 16;
  const bottom = job.zoom.min ?? job.minZoomFloor ?? 0;
  return Math.max(1, top - bottom + 1);
}

/** Rounds to whole bytes, halves upwards. */
function roundBytes(x: number): number {
  return Math.floor(x + 0.5);
}

/** Estimated output size in bytes, or null when there is nothing to base it on. */
export function estimateOutputBytes(
  job: Pick<Job, 'sizeBytes' | 'outputFormat' | 'kind' | 'zoom' | 'nativeMaxZoom' | 'minZoomFloor'>,
): number | null {
  const s = job.sizeBytes;
  if (!s) return null;
  const { outputFormat: format, kind } = job;
  if (format === '3tz') {
    if (kind === 'las') return roundBytes(s * 0.5);
    if (kind === 'laz') return roundBytes(s * 2.5);
    return roundBytes(s * (kind === 'tileset' ? 0.9 : 1));
  }
  if (format === 'pmtiles' && (kind === 'mbtiles' || kind === 'tpk' || kind === 'tpkx')) return roundBytes(s * 1.02);
  if (format === 'cog') return roundBytes(s * 1.33);
  if (format === 'pmtiles') {
    const factor = Math.min(1.4 + 0.12 * Math.max(0, zoomLevels(job) - 1), 3.5);
    return roundBytes(s * factor);
  }
  return null;
}
