import { describe, expect, it } from 'vitest';
import { estimateOutputBytes, zoomLevels } from './estimate';
import { elapsedText, timeLeftText } from './eta';
import { crsText, outputCrsText, sizeText, summaryText, kindLabel, formatLabel } from './labels';
import { defaultOutputName, numberedName, planOutputs } from './naming';
import { folderName, folderOf, lastComponent } from './paths';
import type { ConvertRequest, Job, Kind, OutputFormat } from './types';
import { compareVersions } from './version';

function est(kind: Kind, outputFormat: OutputFormat, sizeBytes: number, extra: Partial<Job> = {}) {
  return estimateOutputBytes({
    kind,
    outputFormat,
    sizeBytes,
    zoom: { min: null, max: null },
    nativeMaxZoom: null,
    minZoomFloor: 0,
    ...extra,
  });
}

describe('estimated output size', () => {
  // Each row: a job as inspection describes it, and the size the calibrated formulas give.
  const photo = { pixelWidth: 1000, pixelHeight: 1000, bandCount: 3, bitsPerSample: 8 };
  it.each([
    // Raster tiles: raw storage at a quarter of its density, capped at 0.2 B a pixel, + 700.
    ['raw RGB raster to pmtiles: at the WebP rate', est('geotiff', 'pmtiles', 3_000_000, { sizing: photo, nativeMaxZoom: 12, minZoomFloor: 9 }), 200_700],
    ['flat LZW raster: a quarter of its density', est('geotiff', 'pmtiles', 40_000, { sizing: { ...photo, compression: 'LZW' } }), 10_700],
    ['JPEG raster: its density squared', est('geotiff', 'pmtiles', 100_000, { sizing: { ...photo, compression: 'JPEG' } }), 10_700],
    ['one level above a one-level native pyramid: z12 and z13 against z12, five times', est('geotiff', 'pmtiles', 3_000_000, { sizing: photo, nativeMaxZoom: 12, minZoomFloor: 12, zoom: { min: null, max: 13 } }), 1_000_700],
    ['only the native top of two levels: 4/5 of the pyramid', est('geotiff', 'pmtiles', 3_000_000, { sizing: photo, nativeMaxZoom: 12, minZoomFloor: 11, zoom: { min: 12, max: 12 } }), 160_700],
    ['raster without pixel facts: the old factor, a tenth', est('geotiff', 'pmtiles', 1000, { zoom: { min: 7, max: 7 } }), 140],
    // COG: 0.8 of the input + 600; a lossy choice for a lossless input an eighth of a byte a sample.
    ['cog', est('geotiff', 'cog', 1000), 1400],
    ['cog with JPEG chosen for a raw input', est('geotiff', 'cog', 3_000_000, { sizing: photo, compression: 'jpeg' }), 499_350],
    ['cog with JPEG chosen for a JPEG input', est('geotiff', 'cog', 300_000, { sizing: { ...photo, compression: 'JPEG' }, compression: 'jpeg' }), 240_600],
    // Point clouds: 860 + 14 B a point, whatever the input's storage.
    ['las to 3tz by points', est('las', '3tz', 10_000_000, { sizing: { pointCount: 1000 } }), 14_860],
    ['laz to 3tz by points', est('laz', '3tz', 100, { sizing: { pointCount: 110_000 } }), 1_540_860],
    ['las without a point count', est('las', '3tz', 10_000_000), 5_000_000],
    ['laz without a point count', est('laz', '3tz', 10_000_000), 25_000_000],
    ['tileset to 3tz', est('tileset', '3tz', 1000), 1010],
    ['3tz repack', est('3tz', '3tz', 1001), 1001],
    // Tile packages: their tiles' bytes + 700, or half the file.
    ['mbtiles by tile bytes', est('mbtiles', 'pmtiles', 500_000, { sizing: { tileBytes: 90_000 } }), 90_700],
    ['tpk by tile bytes, levels 0-1 of 0-2 kept', est('tpk', 'pmtiles', 500_000, { sizing: { tileBytes: 21_000 }, nativeMaxZoom: 2, minZoomFloor: 0, zoom: { min: null, max: 1 } }), 5700],
    ['tpkx without tile bytes: half', est('tpkx', 'pmtiles', 25), 13],
    ['no size: no estimate', est('geotiff', 'cog', 0), null],
  ])('%s', (_name, got, want) => {
    expect(got).toBe(want);
  });

  it('counts zoom levels from the chosen range, the native level or 16', () => {
    expect(zoomLevels({ zoom: { min: null, max: null }, nativeMaxZoom: null, minZoomFloor: 0 })).toBe(17);
    expect(zoomLevels({ zoom: { min: 2, max: null }, nativeMaxZoom: 14, minZoomFloor: 0 })).toBe(13);
    expect(zoomLevels({ zoom: { min: null, max: 20 }, nativeMaxZoom: 14, minZoomFloor: 3 })).toBe(18);
  });
});

describe('size texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10_240, '10 KB'],
    [10_485_760, '10 MB'],
    [5_000_000_000, '4.7 GB'],
    [1024 ** 4 * 2048, '2048 TB'],
    [null, '—'],
    [undefined, '—'],
  ])('%s bytes reads %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe('version comparison', () => {
  it.each([
    ['0.3.4', '0.3.4', 0],
    ['0.3.10', '0.3.4', 1],
    ['0.3', '0.3.4', -1],
    ['0.10.0', '0.9.9', 1],
    ['1.0', '1.0.0', 0],
    ['0.3.4-beta', '0.3.4', 0],
    ['0.3.5-rc1', '0.3.4', 1],
    ['v1.0', '0.3.4', -1],
    ['', '0.0.0', 0],
    ['2', '10', -1],
  ])('%s against %s gives %s', (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
    expect(compareVersions(b, a)).toBe(want === 0 ? 0 : -want);
  });
});

describe('labels and texts', () => {
  it('names kinds and formats', () => {
    expect(kindLabel('tileset-zip')).toBe('3D Tiles (zipped)');
    expect(kindLabel('tpkx')).toBe('TPKX (Esri)');
    expect(kindLabel('whatever')).toBe('Unknown');
    expect(formatLabel('3tz')).toBe('.3tz (3D Tiles archive)');
    expect(formatLabel('pmtiles')).toBe('PMTiles');
    expect(formatLabel('cog')).toBe('COG');
  });

  it('writes the coordinate system of input and output', () => {
    const j = { crsName: 'WGS 84 / UTM zone 54S', epsg: 32754, outputFormat: 'cog' as const, reproject: false };
    expect(crsText(j)).toBe('WGS 84 / UTM zone 54S (EPSG:32754)');
    expect(crsText({ crsName: '', epsg: 4326 })).toBe('EPSG:4326');
    expect(crsText({ crsName: 'Local', epsg: null })).toBe('Local');
    expect(crsText({ crsName: '', epsg: null })).toBe('unknown');
    expect(outputCrsText(j)).toBe('WGS 84 / UTM zone 54S (EPSG:32754)');
    expect(outputCrsText({ ...j, reproject: true })).toBe('Web Mercator (EPSG:3857)');
    expect(outputCrsText({ ...j, outputFormat: 'pmtiles' })).toBe('Web Mercator (EPSG:3857)');
  });

  it('summarises the queue', () => {
    expect(summaryText([{ status: 'queued' }, { status: 'done' }])).toBe('2 files · 1 to convert · 1 done');
    expect(summaryText([{ status: 'ready' }])).toBe('1 file · 1 ready as-is');
    expect(summaryText([{ status: 'invalid' }, { status: 'error' }, { status: 'converting' }])).toBe(
      '3 files · 1 converting · 1 failed · 1 invalid',
    );
    const every = (['validating', 'queued', 'converting', 'ready', 'done', 'error', 'cancelled', 'invalid'] as const).map(
      (status) => ({ status }),
    );
    expect(summaryText(every)).toBe(
      '8 files · 1 inspecting · 1 to convert · 1 converting · 1 ready as-is · 1 done · 1 failed · 1 cancelled · 1 invalid',
    );
    const run = [
      ...Array(7).fill({ status: 'done' }),
      ...Array(2).fill({ status: 'error' }),
      ...Array(3).fill({ status: 'invalid' }),
    ];
    expect(summaryText(run)).toBe('12 files · 7 done · 2 failed · 3 invalid');
  });

  it('splits paths at either separator', () => {
    expect(lastComponent('/data/city.tif')).toBe('city.tif');
    expect(lastComponent('C:\\maps\\a/b\\c.tif')).toBe('c.tif');
    expect(lastComponent('plain')).toBe('plain');
    expect(folderOf('/data/sub/city.tif')).toBe('/data/sub');
    expect(folderOf('C:\\maps\\city.tif')).toBe('C:\\maps');
    expect(folderOf('city.tif')).toBe('');
    expect(folderOf('')).toBe('');
    expect(folderName('/data/out/')).toBe('out');
    expect(folderName('D:\\exports\\\\')).toBe('exports');
  });
});

describe('time texts', () => {
  it.each([
    [0, 'less than 5 s left'],
    [4.9, 'less than 5 s left'],
    [22, 'about 20 s left'],
    [52, 'about 50 s left'],
    [59, 'about 1 min left'],
    [61, 'about 1 min left'],
    [4 * 60 + 10, 'about 4 min left'],
    [3600, 'about 1 h left'],
    [3600 + 10 * 60, 'about 1 h 10 min left'],
  ])('%s s reads "%s"', (seconds, text) => {
    expect(timeLeftText(seconds)).toBe(text);
  });

  it.each([
    [0, '0:00'],
    [42_000, '0:42'],
    [725_000, '12:05'],
    [3_723_000, '1:02:03'],
    [-5, '0:00'],
  ])('%s ms elapsed reads "%s"', (ms, text) => {
    expect(elapsedText(ms)).toBe(text);
  });
});

describe('output naming', () => {
  it.each([
    ['/d/photo.TIFF', 'cog', 'geotiff', 'photo_cog.tiff'],
    ['/d/photo.tif', 'cog', 'geotiff', 'photo_cog.tif'],
    ['/d/archive.3tz', '3tz', '3tz', 'archive_repack.3tz'],
    ['/d/map.mbtiles', 'pmtiles', 'mbtiles', 'map.pmtiles'],
    ['/d/city', '3tz', 'tileset', 'city.3tz'],
    ['/d/city/', '3tz', 'tileset', 'city.3tz'],
    ['/d/city.v2', '3tz', 'tileset', 'city.v2.3tz'],
    ['/d/city/Tileset.json', '3tz', 'tileset', 'city.3tz'],
    ['C:\\d\\mesh.zip', '3tz', 'tileset-zip', 'mesh.3tz'],
    ['/d/scan.laz', '3tz', 'laz', 'scan.3tz'],
    ['/d/.hidden', 'cog', 'geotiff', '.hidden_cog.tif'],
    ['noext', 'pmtiles', 'geotiff', 'noext.pmtiles'],
    ['/d/a.b.tif', 'pmtiles', 'geotiff', 'a.b.pmtiles'],
  ] as const)('%s to %s (%s) is %s', (inputPath, outputFormat, kind, want) => {
    expect(defaultOutputName({ inputPath, outputFormat, kind })).toBe(want);
  });

  it('numbers a name before its extension', () => {
    expect(numberedName('x.3tz', 2)).toBe('x (2).3tz');
    expect(numberedName('a.b_cog.tif', 3)).toBe('a.b_cog (3).tif');
    expect(numberedName('.hidden', 2)).toBe('.hidden (2)');
  });

  it('plans a run: a later job whose output is an earlier one\'s is numbered, in its own folder only', () => {
    const req = (inputPath: string, outputDir: string, extra: Partial<ConvertRequest> = {}): ConvertRequest => ({
      id: inputPath, inputPath, kind: 'geotiff', outputFormat: 'cog', outputDir, reproject: false, minZoom: null, maxZoom: null,
      compression: 'auto', outputName: null, ...extra,
    });
    const plan = planOutputs(
      [
        req('/a/x.tif', '/out'),
        req('/b/x.tif', '/out'),
        req('/c/x.tiff', '/out'),
        req('/d/x.tif', '/elsewhere'),
        req('/e/x.tif', '/out', { outputName: 'x_cog.tif' }),
        req('/f/x.tif', ''),
        req('/g/y.tif', 'C:\\out'),
      ],
      (p) => p === '/elsewhere/x_cog.tif',
    );
    expect(plan).toEqual([
      { outputName: 'x_cog.tif', outputPath: '/out/x_cog.tif', exists: false, renamed: false },
      { outputName: 'x_cog (2).tif', outputPath: '/out/x_cog (2).tif', exists: false, renamed: true },
      { outputName: 'x_cog.tiff', outputPath: '/out/x_cog.tiff', exists: false, renamed: false },
      { outputName: 'x_cog.tif', outputPath: '/elsewhere/x_cog.tif', exists: true, renamed: false },
      { outputName: 'x_cog (3).tif', outputPath: '/out/x_cog (3).tif', exists: false, renamed: true },
      { outputName: 'x_cog.tif', outputPath: './x_cog.tif', exists: false, renamed: false },
      { outputName: 'y_cog.tif', outputPath: 'C:\\out\\y_cog.tif', exists: false, renamed: false },
    ]);
  });
});
