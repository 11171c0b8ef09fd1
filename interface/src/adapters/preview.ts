// The preview adapter: stands in for the back end in a plain browser. It guesses what an
// input is from its name and plays timed conversion stages; nothing is read or written.
import { defaultOutputName, outputPathIn, planOutputs } from '../core/naming';
import type { ConvertRequest, CrsMatch, InspectResult, Input, Job, Kind, OutputFormat, PlannedOutput } from '../core/types';
import { CANCELLED, type Adapter, type ConvertOptions, type ConvertOutcome, type ProgressCallback } from './adapter';

const KIND_BY_EXTENSION: Record<string, Kind> = {
  mbtiles: 'mbtiles',
  tif: 'geotiff',
  tiff: 'geotiff',
  tpk: 'tpk',
  tpkx: 'tpkx',
  zip: 'tileset-zip',
  '3tz': '3tz',
  las: 'las',
  laz: 'laz',
};

const DATA_WORD = /(?:^|[^\p{L}\p{N}_])(?:dtm|dem|dsm|elevation|bathymetry|height)(?=$|[^\p{L}\p{N}_])/u;

/** Kind guessed from a name's extension (the whole name when it has no dot). */
export function previewKind(name: string): Kind {
  const lower = name.toLowerCase();
  const dot = lower.lastIndexOf('.');
  const ext = dot < 0 ? lower : lower.slice(dot + 1);
  const kind = KIND_BY_EXTENSION[ext] ?? 'unknown';
  return kind === 'geotiff' && lower.includes('cog') ? 'cog' : kind;
}

/** True when the name holds dtm, dem, dsm, elevation, bathymetry or height as a whole word. */
export function looksLikeDataRaster(name: string): boolean {
  return DATA_WORD.test(name.toLowerCase());
}

/** The imitated inspection of an input, from its name alone. */
export function previewInspection(input: Pick<Input, 'name' | 'sizeBytes'>): InspectResult {
  const { name } = input;
  const lower = name.toLowerCase();
  const kind = previewKind(name);
  const base: InspectResult = {
    kind,
    validation: { code: 'ok', message: '' },
    nativeMaxZoom: null,
    minZoomFloor: 0,
    epsg: null,
    crsName: '',
    outputs: [],
    sizeBytes: input.sizeBytes,
    dataRaster: false,
    bandSummary: '',
    detail: '',
    note: '',
  };
  switch (kind) {
    case 'las':
    case 'laz':
      if (lower.includes('nocrs')) {
        return {
          ...base,
          validation: {
            code: 'no_crs',
            message: `“${name}” has no coordinate system, so Orvane can't place it on the globe. Re-export it with its CRS (e.g. in CloudCompare, PDAL or LAStools).`,
          },
          detail: `110,000 points · ${kind.toUpperCase()} 1.2`,
        };
      }
      return {
        ...base,
        epsg: 2994,
        crsName: 'NAD83(HARN) / Oregon GIC Lambert (ft) · near 44.051° N, 123.071° W',
        outputs: ['3tz'],
        detail: `110,000 points · ${kind.toUpperCase()} 1.2 · RGB`,
      };
    case 'tileset':
    case 'tileset-zip':
    case '3tz':
      return {
        ...base,
        epsg: 4978,
        crsName: 'Earth-centred, near 37.170° S, 139.774° E',
        outputs: ['3tz'],
        detail: '9,521 files · 3D Tiles 1.0',
        note: lower.includes('local') ? "This tileset isn't placed on the globe (simulated)." : '',
      };
    case 'unknown':
      return {
        ...base,
        validation: {
          code: 'unsupported',
          message: 'Unsupported file type. Expected GeoTIFF/TIFF, COG, MBTiles, a 3D Tiles .zip/.3tz, or a LAS/LAZ point cloud.',
        },
      };
    default:
      break;
  }
  if ((kind === 'geotiff' || kind === 'cog') && lower.includes('nocrs')) {
    return {
      ...base,
      validation: {
        code: 'no_crs',
        message: `“${name}” has no coordinate system. Orvane can't place it on the map. If a .prj/.tfw file came with this image, drop it in too.`,
      },
    };
  }
  if ((kind === 'geotiff' || kind === 'cog') && lower.includes('plain')) {
    return {
      ...base,
      validation: {
        code: 'not_georeferenced',
        message: `“${name}” isn't georeferenced (no location information). This looks like a plain image, not a map.`,
      },
    };
  }
  if (kind === 'mbtiles') {
    return { ...base, outputs: ['pmtiles'], nativeMaxZoom: 14, epsg: 3857, crsName: 'Web Mercator', bandSummary: '3-band Byte' };
  }
  const dataRaster = looksLikeDataRaster(name);
  return {
    ...base,
    outputs: ['cog', 'pmtiles'],
    nativeMaxZoom: 18,
    epsg: 32754,
    crsName: 'WGS 84 / UTM zone 54S',
    dataRaster,
    bandSummary: dataRaster ? '1-band Float32' : '3-band Byte',
  };
}

/** A few systems of PROJ's database, enough to try the search and the assign flow. */
export const PREVIEW_CRS: readonly CrsMatch[] = [
  ['32633', 'WGS 84 / UTM zone 33N', 'Between 12°E and 18°E, northern hemisphere between equator and 84°N, onshore and offshore.', 'projected'],
  ['25833', 'ETRS89 / UTM zone 33N', 'Europe between 12°E and 18°E: Austria; Denmark - offshore and offshore; Germany; Norway; Poland; Sweden.', 'projected'],
  ['32632', 'WGS 84 / UTM zone 32N', 'Between 6°E and 12°E, northern hemisphere between equator and 84°N, onshore and offshore.', 'projected'],
  ['32733', 'WGS 84 / UTM zone 33S', 'Between 12°E and 18°E, southern hemisphere between 80°S and equator, onshore and offshore.', 'projected'],
  ['2056', 'CH1903+ / LV95', 'Liechtenstein; Switzerland.', 'projected'],
  ['21781', 'CH1903 / LV03', 'Liechtenstein; Switzerland.', 'projected'],
  ['2154', 'RGF93 v1 / Lambert-93', 'France - onshore and offshore, mainland and Corsica.', 'projected'],
  ['27700', 'OSGB36 / British National Grid', 'United Kingdom (UK) - offshore to boundary of UKCS within 49°45\'N to 61°N and 9°W to 2°E.', 'projected'],
  ['2994', 'NAD83(HARN) / Oregon GIC Lambert (ft)', 'United States (USA) - Oregon.', 'projected'],
  ['4326', 'WGS 84', 'World.', 'geographic 2D'],
  ['3857', 'WGS 84 / Pseudo-Mercator', 'World between 85.06°S and 85.06°N.', 'projected'],
].map(([code, name, area, type]) => ({ code: `EPSG:${code}`, epsg: Number(code), name, area, type }));

/** The preview's search: every word of the query in the name, or the code itself. */
export function previewSearchCrs(query: string): CrsMatch[] {
  const words = query
    .toLowerCase()
    .split(/[^\p{L}\p{N}+.-]+/u)
    .filter((w) => w && w !== 'epsg');
  if (words.length === 0) return [];
  const scored: [number, CrsMatch][] = [];
  for (const m of PREVIEW_CRS) {
    const nameWords = m.name.toLowerCase().split(/[^\p{L}\p{N}+.-]+/u);
    let score = 0;
    let all = true;
    for (const w of words) {
      if (String(m.epsg) === w) score += 1000;
      else if (nameWords.includes(w)) score += 30;
      else if (nameWords.some((n) => n.startsWith(w))) score += 15;
      else {
        all = false;
        break;
      }
    }
    if (!all) continue;
    if (m.name.startsWith('WGS 84')) score += 8;
    scored.push([score, m]);
  }
  return scored.sort((a, b) => b[0] - a[0] || a[1].name.length - b[1].name.length).map(([, m]) => m);
}

/** The imitated inspection of an input with an assigned coordinate system: the systems in
 *  degrees refuse it (its coordinates are metres), the others place it. */
export function previewAssignedInspection(input: Pick<Input, 'name' | 'sizeBytes'>, assignCrs: string): InspectResult {
  const plain = previewInspection({ ...input, name: input.name.replace(/nocrs/gi, '') });
  if (!['geotiff', 'cog', 'las', 'laz'].includes(plain.kind)) return previewInspection(input);
  const match = PREVIEW_CRS.find((m) => m.code === assignCrs);
  const name = match?.name ?? assignCrs;
  const epsg = match?.epsg ?? null;
  if (match?.type.startsWith('geographic')) {
    return {
      ...plain,
      validation: {
        code: 'no_crs',
        message: `“${input.name}” can't lie in ${name}: its coordinates fall outside what that coordinate system can place on the globe (for degrees, beyond ±90° latitude). Choose the system the data was made in.`,
      },
      outputs: [],
      epsg,
      crsName: name,
    };
  }
  return { ...plain, epsg, crsName: `${name} · near 46.000° N, 15.000° E` };
}

/** One imitated stage: label, weight and duration in milliseconds. */
export interface Stage {
  label: string;
  weight: number;
  ms: number;
}

/** The imitated stages of a conversion. */
export function previewStages(kind: Kind, format: OutputFormat): Stage[] {
  if (format === '3tz' && (kind === 'las' || kind === 'laz')) {
    return [
      { label: 'Reading points', weight: 1, ms: 400 },
      { label: 'Tiling points', weight: 5, ms: 2000 },
      { label: 'Writing 3D Tiles', weight: 2, ms: 800 },
      { label: 'Packing tiles', weight: 2, ms: 600 },
    ];
  }
  if (format === '3tz') {
    return [
      { label: 'Packing tiles', weight: 9, ms: 1500 },
      { label: 'Writing index', weight: 1, ms: 200 },
    ];
  }
  if (kind === 'mbtiles' && format === 'pmtiles') return [{ label: 'Repacking to PMTiles', weight: 1, ms: 900 }];
  if (format === 'cog') {
    return [
      { label: 'Reading & validating', weight: 1, ms: 500 },
      { label: 'Reprojecting to Web Mercator', weight: 3, ms: 1600 },
      { label: 'Building overviews', weight: 3, ms: 1500 },
      { label: 'Writing COG', weight: 2, ms: 900 },
    ];
  }
  return [
    { label: 'Reading & validating', weight: 1, ms: 500 },
    { label: 'Reprojecting to Web Mercator', weight: 2, ms: 1200 },
    { label: 'Rendering tile pyramid', weight: 5, ms: 2600 },
    { label: 'Packing PMTiles', weight: 2, ms: 1000 },
  ];
}

/** The preview's plan of a run: the naming rules of the back end; nothing exists. */
export function previewPlan(reqs: readonly ConvertRequest[]): PlannedOutput[] {
  return planOutputs(reqs);
}

/** Waits ms milliseconds, or less when the signal is triggered meanwhile. */
function pause(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal?.addEventListener('abort', done, { once: true });
  });
}

export function createPreviewAdapter(): Adapter {
  return {
    isNative: false,
    label: 'Mock backend (browser preview)',

    async inspect(input: Input, assignCrs?: string): Promise<InspectResult> {
      await pause(120);
      return assignCrs ? previewAssignedInspection(input, assignCrs) : previewInspection(input);
    },

    async searchCrs(query: string): Promise<CrsMatch[]> {
      await pause(20);
      return previewSearchCrs(query);
    },

    async engineVersions(): Promise<null> {
      return null;
    },

    async planOutputs(reqs: ConvertRequest[]): Promise<PlannedOutput[]> {
      return previewPlan(reqs);
    },

    async convert(job: Job, options: ConvertOptions, onProgress: ProgressCallback, signal: AbortSignal): Promise<ConvertOutcome> {
      const stages = previewStages(job.kind, options.outputFormat);
      const total = stages.reduce((sum, s) => sum + s.weight, 0);
      // A name holding "fail" imitates an engine that fails halfway through.
      const failsAt = job.fileName.toLowerCase().includes('fail') ? Math.floor(stages.length / 2) : -1;
      let done = 0;
      for (const [index, stage] of stages.entries()) {
        if (signal.aborted) return CANCELLED;
        if (index === failsAt) throw new Error(`engine failed: simulated failure during “${stage.label}”`);
        for (let k = 1; k <= 10; k++) {
          await pause(stage.ms / 10, signal);
          if (signal.aborted) return CANCELLED;
          onProgress((done + (stage.weight * k) / 10) / total, stage.label);
        }
        done += stage.weight;
      }
      onProgress(1, 'Done');
      const name =
        options.outputName ??
        defaultOutputName({ inputPath: job.filePath || job.fileName, kind: job.kind, outputFormat: options.outputFormat });
      return {
        kind: 'converted',
        result: { outputPath: outputPathIn(options.outputDir, name), outputBytes: job.estOutputBytes ?? job.sizeBytes },
      };
    },
  };
}
