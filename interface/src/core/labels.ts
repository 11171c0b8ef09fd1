// Texts the window shows for kinds, formats, sizes, coordinate systems and the queue.
import type { Job, Kind, OutputFormat } from './types';

const KIND_LABELS: Partial<Record<Kind, string>> = {
  mbtiles: 'MBTiles',
  cog: 'COG',
  geotiff: 'GeoTIFF',
  tpk: 'TPK (Esri)',
  tpkx: 'TPKX (Esri)',
  tileset: '3D Tiles folder',
  'tileset-zip': '3D Tiles (zipped)',
  '3tz': '3D Tiles archive (.3tz)',
  las: 'LAS point cloud',
  laz: 'LAZ point cloud',
};

export function kindLabel(kind: string): string {
  return KIND_LABELS[kind as Kind] ?? 'Unknown';
}

export function formatLabel(format: OutputFormat | string): string {
  if (format === 'pmtiles') return 'PMTiles';
  if (format === '3tz') return '.3tz (3D Tiles archive)';
  return 'COG';
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** "—" without a number; "{n} B" below 1024; otherwise KB…TB, one decimal below 10. */
export function sizeText(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '—';
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes;
  let unit = -1;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const shown = value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${shown} ${UNITS[unit]}`;
}

/** The input's coordinate system as text. */
export function crsText(job: Pick<Job, 'crsName' | 'epsg'>): string {
  const hasCode = job.epsg !== null && job.epsg !== undefined;
  if (job.crsName && hasCode) return `${job.crsName} (EPSG:${job.epsg})`;
  if (job.crsName) return job.crsName;
  if (hasCode) return `EPSG:${job.epsg}`;
  return 'unknown';
}

/** The output's coordinate system as text. */
export function outputCrsText(job: Pick<Job, 'crsName' | 'epsg' | 'outputFormat' | 'reproject'>): string {
  if (job.outputFormat === 'pmtiles' || job.reproject) return 'Web Mercator (EPSG:3857)';
  return crsText(job);
}

/** "{n} files · {q} to convert · {r} ready as-is · {d} done". */
export function summaryText(jobs: readonly Pick<Job, 'status'>[]): string {
  const count = (s: string) => jobs.filter((j) => j.status === s).length;
  const q = count('queued');
  const r = count('ready');
  const d = count('done');
  let text = `${jobs.length} ${jobs.length === 1 ? 'file' : 'files'}`;
  if (q > 0) text += ` · ${q} to convert`;
  if (r > 0) text += ` · ${r} ready as-is`;
  if (d > 0) text += ` · ${d} done`;
  return text;
}
