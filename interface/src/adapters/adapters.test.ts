import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BridgeMessage } from '../api/bridge';
import type { Job } from '../core/types';
import { enginesText } from '../core/labels';
import type { ConvertOptions } from './adapter';
import { createNativeAdapter } from './native';
import { createPreviewAdapter, previewInspection, previewKind, previewStages } from './preview';

function job(extra: Partial<Job> = {}): Job {
  return {
    id: 'city.tif-1-8', fileName: 'city.tif', filePath: '/data/city.tif', sizeBytes: 1000, kind: 'geotiff',
    validation: { code: 'ok', message: '' }, epsg: 32754, crsName: '', dataRaster: false, bandSummary: '',
    detail: '', note: '', footprint: null, canReproject: true, details: '', outputFormat: 'cog', reproject: false, compression: 'auto',
    outputs: ['cog', 'pmtiles'],
    zoom: { min: null, max: null }, nativeMaxZoom: null, minZoomFloor: 0, status: 'converting', progress: 0,
    estOutputBytes: 1330, ...extra,
  };
}
const options: ConvertOptions = {
  outputFormat: 'cog', reproject: true, zoom: { min: 2, max: 9 }, compression: 'jpeg', outputDir: '/out', outputName: null,
};

// A fake window shell: records every message and answers command calls as the shell does,
// { ok } or { error, cancelled }; convert_file stays pending until settled.
function fakeShell() {
  const sent: BridgeMessage[] = [];
  let settle: { answer: (v: unknown) => void; fail: (text: string, cancelled?: boolean) => void } | null = null;
  const cancelAnswer = { fail: false };
  const ok = (v: unknown) => Promise.resolve({ ok: v });
  const failed = (text: string) => Promise.resolve({ error: text, cancelled: false });
  const postMessage = (m: BridgeMessage): Promise<unknown> => {
    sent.push(m);
    if (m.kind === 'invoke' && m.cmd === 'convert_file') {
      return new Promise((resolve) => {
        settle = { answer: (v) => resolve({ ok: v }), fail: (error, cancelled = false) => resolve({ error, cancelled }) };
      });
    }
    if (m.kind === 'invoke' && m.cmd === 'cancel_file') {
      return cancelAnswer.fail ? Promise.reject('cancel failed') : ok(null);
    }
    if (m.kind === 'invoke' && m.cmd === 'engine_versions') {
      return ok({ gdal: '3.6.2', pmtiles: '0.3.4', python: null });
    }
    if (m.kind === 'invoke' && m.cmd === 'inspect_path') {
      if (m.args.path === '/bad') return failed('gdalinfo failed: not a raster');
      if (m.args.path === '/odd') return ok({ kind: 'geotiff' });
      return ok({ kind: 'geotiff', validation: { code: 'ok', message: '' } });
    }
    return ok(null);
  };
  (globalThis as any).window = { webkit: { messageHandlers: { ov: { postMessage } } } };
  const emit = (payload: unknown) => (globalThis as any).window.__OV_EVENT__('convert:progress', payload);
  return { sent, emit, cancelAnswer, settle: () => settle! };
}

const commands = (sent: BridgeMessage[]) => sent.map((m) => (m.kind === 'invoke' ? m.cmd : m.kind));

describe('native adapter', () => {
  beforeEach(() => fakeShell());
  afterEach(() => delete (globalThis as any).window);

  it('inspects through inspect_path and passes answers and failures on unchanged', async () => {
    const shell = fakeShell();
    const a = createNativeAdapter();
    expect(a.isNative).toBe(true);
    expect(a.label).toBe('Desktop engines');
    await expect(a.inspect({ name: 'x.tif', path: '/x.tif', sizeBytes: 0 })).resolves.toEqual({
      kind: 'geotiff',
      validation: { code: 'ok', message: '' },
    });
    // An answer without a verdict is not passed on as if it were one.
    await expect(a.inspect({ name: 'odd', path: '/odd', sizeBytes: 0 })).rejects.toThrow(
      /^inspect_path gave an answer of the wrong shape$/,
    );
    await expect(a.inspect({ name: 'bad', path: '/bad', sizeBytes: 0 })).rejects.toThrow(/^gdalinfo failed: not a raster$/);
    expect(shell.sent[0]).toEqual({ kind: 'invoke', cmd: 'inspect_path', args: { path: '/x.tif' } });
  });

  it('asks the back end for the engines it runs, and the preview has none', async () => {
    const shell = fakeShell();
    const versions = await createNativeAdapter().engineVersions();
    expect(shell.sent).toEqual([{ kind: 'invoke', cmd: 'engine_versions', args: {} }]);
    expect(versions).toEqual({ gdal: '3.6.2', pmtiles: '0.3.4', python: null });
    expect(enginesText(versions!)).toBe('GDAL 3.6.2 · PMTiles tool 0.3.4 · Python not found');
    expect(enginesText({ gdal: '3.6.2', pmtiles: '0.3.4', python: '3.11.2' })).toBe(
      'GDAL 3.6.2 · PMTiles tool 0.3.4 · Python 3.11.2 (point clouds)',
    );
    await expect(createPreviewAdapter().engineVersions()).resolves.toBeNull();
  });

  it('sends exactly the request fields, relays only its own progress and answers the result', async () => {
    const shell = fakeShell();
    const progress: [number, string][] = [];
    const done = createNativeAdapter().convert(job(), options, (f, s) => progress.push([f, s]), new AbortController().signal);
    await Promise.resolve();
    shell.emit({ id: 'city.tif-1-8', fraction: 0.25, stage: 'Reprojecting to Web Mercator + writing COG' });
    shell.emit({ id: 'other-2-5', fraction: 0.9, stage: 'Packing tiles' });
    shell.emit({ id: 'city.tif-1-8', fraction: 1, stage: 'Done' });
    shell.settle().answer({ outputPath: '/out/city_cog.tif', outputBytes: 1234 });
    await expect(done).resolves.toEqual({ kind: 'converted', result: { outputPath: '/out/city_cog.tif', outputBytes: 1234 } });
    expect(progress).toEqual([[0.25, 'Reprojecting to Web Mercator + writing COG'], [1, 'Done']]);
    expect(shell.sent).toEqual([
      {
        kind: 'invoke',
        cmd: 'convert_file',
        // The zoom range goes only with a PMTiles output.
        args: {
          req: {
            id: 'city.tif-1-8', inputPath: '/data/city.tif', kind: 'geotiff', outputFormat: 'cog', outputDir: '/out', reproject: true,
            minZoom: null, maxZoom: null, compression: 'jpeg', outputName: null,
          },
        },
      },
    ]);
    // Unsubscribed afterwards: later events move nothing.
    shell.emit({ id: 'city.tif-1-8', fraction: 0.5, stage: 'late' });
    expect(progress).toHaveLength(2);
  });

  it('ends as cancelled without any command when the handle is already triggered', async () => {
    const shell = fakeShell();
    const c = new AbortController();
    c.abort();
    await expect(createNativeAdapter().convert(job(), options, () => {}, c.signal)).resolves.toEqual({ kind: 'cancelled' });
    expect(shell.sent).toEqual([]);
  });

  it.each([
    ['answers the cancellation', 'cancelled', true, false],
    ['fails for another reason after the cancel', 'gdal_translate failed: killed', false, false],
    ['answers the cancellation and cancel_file itself fails', 'cancelled', true, true],
  ])('sends cancel_file once and ends cancelled when the back end %s', async (_what, failure, cancelled, cancelFails) => {
    const shell = fakeShell();
    shell.cancelAnswer.fail = cancelFails as boolean;
    const c = new AbortController();
    const done = createNativeAdapter().convert(job(), options, () => {}, c.signal);
    await Promise.resolve();
    c.abort();
    c.abort();
    await Promise.resolve();
    shell.settle().fail(failure as string, cancelled as boolean);
    await expect(done).resolves.toEqual({ kind: 'cancelled' });
    expect(commands(shell.sent)).toEqual(['convert_file', 'cancel_file']);
    expect(shell.sent[1]).toEqual({ kind: 'invoke', cmd: 'cancel_file', args: { id: 'city.tif-1-8' } });
  });

  it('ends cancelled when the back end says the job was cancelled, even without the user', async () => {
    const shell = fakeShell();
    const done = createNativeAdapter().convert(job(), options, () => {}, new AbortController().signal);
    await Promise.resolve();
    shell.settle().fail('cancelled', true);
    await expect(done).resolves.toEqual({ kind: 'cancelled' });
  });

  it.each([
    'engine not found: gdal_translate',
    // The text is never read for a cancellation: an input named cancelled.tif that fails has failed.
    'gdalinfo failed: /data/cancelled.tif: not recognized as a supported file format',
    'cancelled',
  ])('fails with the back end failure as it came: %s', async (text) => {
    const shell = fakeShell();
    const c = new AbortController();
    const done = createNativeAdapter().convert(job(), options, () => {}, c.signal);
    await Promise.resolve();
    shell.settle().fail(text);
    await expect(done).rejects.toHaveProperty('message', text);
    c.abort(); // after the end: no cancel_file
    expect(commands(shell.sent)).toEqual(['convert_file']);
  });
});

describe('preview inspection', () => {
  it.each([
    ['map.mbtiles', 'mbtiles'], ['city.tif', 'geotiff'], ['city.TIFF', 'geotiff'], ['city_cog.tif', 'cog'],
    ['COG-city.tiff', 'cog'], ['old.tpk', 'tpk'], ['new.tpkx', 'tpkx'], ['mesh.zip', 'tileset-zip'],
    ['a.3tz', '3tz'], ['scan.las', 'las'], ['scan.LAZ', 'laz'], ['notes.txt', 'unknown'], ['tif', 'geotiff'],
    ['cog.mbtiles', 'mbtiles'], ['folder', 'unknown'],
  ])('%s is %s', (name, kind) => {
    expect(previewKind(name)).toBe(kind);
  });

  it.each([
    ['site-dem.tif', true], ['demo.tif', false], ['site_dem.tif', false], ['DEM.tif', true],
    ['lidar height 2m.tif', true], ['bathymetry.tif', true], ['dtm2.tif', false], ['élevation.tif', false],
    ['x.dsm.tif', true], ['ortho.tif', false],
  ])('%s is a data raster: %s', (name, data) => {
    const r = previewInspection({ name, sizeBytes: 10 });
    expect(r.dataRaster).toBe(data);
    expect(r.bandSummary).toBe(data ? '1-band Float32' : '3-band Byte');
  });

  it('answers the raster, tile package and point cloud imitations', () => {
    expect(previewInspection({ name: 'map.mbtiles', sizeBytes: 7 })).toEqual({
      kind: 'mbtiles', validation: { code: 'ok', message: '' }, nativeMaxZoom: 14, minZoomFloor: 0, epsg: 3857,
      crsName: 'Web Mercator', outputs: ['pmtiles'], sizeBytes: 7, dataRaster: false, bandSummary: '3-band Byte',
      detail: '', note: '',
    });
    expect(previewInspection({ name: 'elevation.mbtiles', sizeBytes: 7 }).dataRaster).toBe(false);
    const t = previewInspection({ name: 'city.tif', sizeBytes: 9 });
    expect(t).toMatchObject({ kind: 'geotiff', outputs: ['cog', 'pmtiles'], nativeMaxZoom: 18, epsg: 32754, crsName: 'WGS 84 / UTM zone 54S' });
    const las = previewInspection({ name: 'scan.laz', sizeBytes: 9 });
    expect(las).toMatchObject({
      kind: 'laz', epsg: 2994, outputs: ['3tz'], detail: '110,000 points · LAZ 1.2 · RGB', note: '',
      crsName: 'NAD83(HARN) / Oregon GIC Lambert (ft) · near 44.051° N, 123.071° W', nativeMaxZoom: null,
    });
    expect(previewInspection({ name: 'Local-mesh.zip', sizeBytes: 1 })).toMatchObject({
      kind: 'tileset-zip', epsg: 4978, outputs: ['3tz'], detail: '9,521 files · 3D Tiles 1.0',
      crsName: 'Earth-centred, near 37.170° S, 139.774° E', note: "This tileset isn't placed on the globe (simulated).",
    });
    expect(previewInspection({ name: 'mesh.3tz', sizeBytes: 1 }).note).toBe('');
  });

  it('gives the verdicts for unknown, unplaced and plain inputs', () => {
    expect(previewInspection({ name: 'notes.txt', sizeBytes: 1 })).toMatchObject({
      kind: 'unknown', outputs: [], epsg: null, crsName: '',
      validation: { code: 'unsupported', message: 'Unsupported file type. Expected GeoTIFF/TIFF, COG, MBTiles, a 3D Tiles .zip/.3tz, or a LAS/LAZ point cloud.' },
    });
    expect(previewInspection({ name: 'scan-NoCrs.tif', sizeBytes: 1 })).toMatchObject({
      kind: 'geotiff', outputs: [], epsg: null,
      validation: { code: 'no_crs', message: "“scan-NoCrs.tif” has no coordinate system. Orvane can't place it on the map. If a .prj/.tfw file came with this image, drop it in too." },
    });
    expect(previewInspection({ name: 'plain_cog.tif', sizeBytes: 1 })).toMatchObject({
      kind: 'cog', outputs: [], epsg: null, crsName: '',
      validation: { code: 'not_georeferenced', message: "“plain_cog.tif” isn't georeferenced (no location information). This looks like a plain image, not a map." },
    });
  });

  it('waits 120 ms before answering', async () => {
    vi.useFakeTimers();
    try {
      let answered = false;
      const p = createPreviewAdapter().inspect({ name: 'a.tif', path: '', sizeBytes: 5 }).then(() => (answered = true));
      await vi.advanceTimersByTimeAsync(119);
      expect(answered).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await p;
      expect(answered).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('preview conversion', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('plays the stages with weighted fractions, then Done, and names the output', async () => {
    const progress: [number, string][] = [];
    const a = createPreviewAdapter();
    expect(a.isNative).toBe(false);
    expect(a.label).toBe('Mock backend (browser preview)');
    const p = a.convert(job({ fileName: 'map.mbtiles', filePath: 'C:\\data\\map.mbtiles', kind: 'mbtiles', estOutputBytes: null, sizeBytes: 77 }),
      { ...options, outputFormat: 'pmtiles', outputDir: 'C:\\out' }, (f, s) => progress.push([f, s]), new AbortController().signal);
    await vi.advanceTimersByTimeAsync(900);
    await expect(p).resolves.toEqual({ kind: 'converted', result: { outputPath: 'C:\\out\\map.pmtiles', outputBytes: 77 } });
    expect(progress.map(([f]) => f)).toEqual([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1, 1]);
    expect(progress[0][1]).toBe('Repacking to PMTiles');
    expect(progress[10][1]).toBe('Done');
  });

  it('uses the estimate as output size, the file name when there is no path, and "." for an empty folder', async () => {
    const progress: [number, string][] = [];
    const p = createPreviewAdapter().convert(job({ fileName: 'scan.las', filePath: '', kind: 'las', estOutputBytes: 500 }),
      { ...options, outputFormat: '3tz', outputDir: '' }, (f, s) => progress.push([f, s]), new AbortController().signal);
    await vi.advanceTimersByTimeAsync(3800);
    await expect(p).resolves.toEqual({ kind: 'converted', result: { outputPath: './scan.3tz', outputBytes: 500 } });
    // Reading points is 1 of 10 weight units; its last step reports 0.1, the next stage starts above it.
    expect(progress[9]).toEqual([0.1, 'Reading points']);
    expect(progress[10][1]).toBe('Tiling points');
    expect(progress[10][0]).toBeCloseTo(0.15);
    expect(progress.at(-2)).toEqual([1, 'Packing tiles']);
  });

  it('ends cancelled when the handle is triggered, before or during the stages', async () => {
    const before = new AbortController();
    before.abort();
    const calls: number[] = [];
    await expect(createPreviewAdapter().convert(job(), options, (f) => calls.push(f), before.signal)).resolves.toEqual({ kind: 'cancelled' });
    expect(calls).toEqual([]);

    const during = new AbortController();
    const p = createPreviewAdapter().convert(job(), options, (f) => calls.push(f), during.signal);
    await vi.advanceTimersByTimeAsync(120);
    during.abort();
    await expect(p).resolves.toEqual({ kind: 'cancelled' });
    expect(calls).toHaveLength(2);
    expect(calls.includes(1)).toBe(false);
  });

  it('picks the stage table by kind and format', () => {
    const labels = (k: Parameters<typeof previewStages>[0], f: Parameters<typeof previewStages>[1]) => previewStages(k, f).map((s) => s.label);
    expect(labels('laz', '3tz')).toEqual(['Reading points', 'Tiling points', 'Writing 3D Tiles', 'Packing tiles']);
    expect(labels('tileset', '3tz')).toEqual(['Packing tiles', 'Writing index']);
    expect(labels('mbtiles', 'pmtiles')).toEqual(['Repacking to PMTiles']);
    expect(labels('cog', 'cog')).toEqual(['Reading & validating', 'Reprojecting to Web Mercator', 'Building overviews', 'Writing COG']);
    expect(labels('tpk', 'pmtiles')).toEqual(['Reading & validating', 'Reprojecting to Web Mercator', 'Rendering tile pyramid', 'Packing PMTiles']);
  });
});
