// The previews from real outputs: a GeoTIFF made here to PMTiles and to a COG, the corpus vector
// MBTiles to PMTiles, a corpus point cloud and a corpus tileset to .3tz, each converted by the
// program's CLI and read by the page through the program's output service. Each preview opens
// from its done card in Debian's chromium (WebGL through SwiftShader), and its picture is read
// back: not blank, the data's pixels where its bounds say, the world's outline beneath.
import { mkdirSync, mkdtempSync, rmSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { spawnSync } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { distDir, interfaceDir, launchBrowser, requireDist, resultsDir, serveStatic } from './harness';
import { convert, countColours, dropPaths, inspect, missingTools, routeOutputs, serveOutputs, type Served } from './previews';

const corpus = resolve(interfaceDir, '..', '..', 'shared', 'corpus');
const missing = missingTools();
const noCorpus = existsSync(corpus) ? null : 'the sample corpus is not beside the project root';

const LAND: [number, number, number] = [247, 244, 236];
const SEA: [number, number, number] = [223, 232, 238];
const RED: [number, number, number] = [200, 30, 30];
const POINT: [number, number, number] = [215, 38, 61];
const SKY: [number, number, number] = [27, 37, 48];

interface Case {
  name: string;
  input: string;
  format: 'pmtiles' | 'cog' | '3tz';
  reproject?: boolean;
  output?: string;
}

let work = '';
let server: Awaited<ReturnType<typeof serveStatic>>;
let context: BrowserContext;
let closeBrowser: () => Promise<void>;
let served: Served;
const cases: Record<string, Case> = {};
const inspections: Record<string, unknown> = {};

function fakeShell(data: { inspections: Record<string, unknown>; results: Record<string, unknown> }) {
  (window as any).webkit = {
    messageHandlers: {
      ov: {
        postMessage(m: any): Promise<unknown> {
          if (m.kind === 'invoke' && m.cmd === 'inspect_path') return Promise.resolve({ ok: data.inspections[m.args.path] });
          if (m.kind === 'invoke' && m.cmd === 'convert_file') {
            const r = data.results[`${m.args.req.inputPath}|${m.args.req.outputFormat}`];
            return Promise.resolve(r ? { ok: r } : { error: 'no such output in this test', cancelled: false });
          }
          if (m.kind === 'invoke' && m.cmd === 'cancel_file') return Promise.resolve({ ok: null });
          if (m.kind === 'launch_paths') return Promise.resolve([]);
          return Promise.reject(`not in this test: ${m.kind} ${m.cmd ?? ''}`);
        },
      },
    },
  };
}

beforeAll(async () => {
  if (missing || noCorpus) return;
  requireDist();
  work = mkdtempSync(join(tmpdir(), 'ov-preview-'));
  // A raster of one colour over 10–20° E, 40–50° N: its pixels must land there on the map.
  const tif = join(work, 'adriatic.tif');
  const made = spawnSync('gdal_create', ['-q', '-of', 'GTiff', '-outsize', '256', '256', '-bands', '3', '-ot', 'Byte', '-burn', '200', '-burn', '30',
    '-burn', '30', '-a_srs', 'EPSG:4326', '-a_ullr', '10', '50', '20', '40', tif]);
  expect(made.status).toBe(0);
  const list: Case[] = [
    { name: 'raster-pmtiles', input: tif, format: 'pmtiles' },
    { name: 'raster-cog', input: tif, format: 'cog', reproject: true },
    // Three bands with nodata 0: the rotated scene's collar must let the map show through.
    { name: 'nodata-pmtiles', input: join(corpus, 'geotiff', 'rasterio_RGB.byte.tif'), format: 'pmtiles' },
    { name: 'vector-pmtiles', input: join(corpus, 'mbtiles', 'mbtileserver_world_cities.mbtiles'), format: 'pmtiles' },
    { name: 'pointcloud-3tz', input: join(corpus, 'laz', 'pdal_autzen_trim.laz'), format: '3tz' },
    { name: 'tileset-3tz', input: join(corpus, 'tileset', 'tools_BatchedColors'), format: '3tz' },
  ];
  for (const c of list) {
    const out = join(work, c.name);
    mkdirSync(out);
    c.output = convert(c.input, c.format, out, c.reproject);
    cases[c.name] = c;
    inspections[c.input] = inspect(c.input);
  }
  served = await serveOutputs(list.map((c) => c.output!));
  server = await serveStatic(distDir);
  ({ context, close: closeBrowser } = await launchBrowser({ webgl: true }));
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.fulfill({ status: 204, body: '' }));
  mkdirSync(resultsDir, { recursive: true });
}, 120_000);

afterAll(async () => {
  await closeBrowser?.();
  await server?.close();
  served?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** Opens the window, converts the case's input through the card and opens its preview. */
async function openPreview(c: Case): Promise<{ page: Page; requested: string[] }> {
  const results: Record<string, unknown> = {
    [`${c.input}|${c.format}`]: { outputPath: c.output, outputBytes: statSync(c.output!).size, outputHandle: served.handles[c.output!] },
  };
  const page = await context.newPage();
  const requested: string[] = [];
  page.on('request', (r) => requested.push(new URL(r.url()).pathname));
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') console.error(`page ${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  await page.addInitScript(fakeShell, { inspections, results });
  await routeOutputs(page, served);
  await page.goto(server.url);
  await page.getByRole('button', { name: 'Choose files' }).waitFor();
  await dropPaths(page, [c.input]);
  const name = c.input.split('/').pop()!;
  const card = page.getByRole('listitem', { name, exact: true });
  await card.waitFor();
  if (c.format === 'pmtiles' && c.input.endsWith('.tif')) await card.getByLabel('Output', { exact: true }).selectOption('pmtiles');
  if (c.reproject) await card.getByLabel('Output CRS', { exact: true }).selectOption('webmercator');
  await page.getByRole('button', { name: /^Convert all/ }).click();
  await card.getByText('✓ Done').waitFor();
  // Nothing of the viewers is fetched before the first preview.
  expect(requested.filter((p) => /MapPreview|TilesPreview|maplibre/.test(p))).toEqual([]);
  await card.getByRole('button', { name: `Preview ${name}` }).click();
  await page.getByRole('dialog', { name: /^Preview of / }).waitFor();
  return { page, requested };
}

async function waitReady(page: Page, selector: string) {
  await page.waitForSelector(`${selector}[data-state="ready"], ${selector}[data-state="error"]`, { timeout: 90_000, state: 'attached' });
  expect(await page.getAttribute(selector, 'data-state')).toBe('ready');
  // A few more frames for the tiles that arrived with the last idle.
  await page.waitForTimeout(500);
}

async function closePreview(page: Page) {
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  expect(await page.getByRole('listitem').count()).toBe(1);
}

describe.skipIf(missing || noCorpus)('previews of real outputs', () => {
  it('shows each input on a locator map where its footprint says', async () => {
    const page = await context.newPage();
    await page.addInitScript(fakeShell, { inspections, results: {} });
    await page.goto(server.url);
    await page.getByRole('button', { name: 'Choose files' }).waitFor();
    const inputs = [cases['raster-pmtiles'].input, cases['pointcloud-3tz'].input];
    await dropPaths(page, inputs);
    const raster = page.getByRole('listitem', { name: 'adriatic.tif' }).getByRole('img');
    expect(await raster.getAttribute('aria-label')).toBe('Extent: 40.00° N to 50.00° N, 10.00° E to 20.00° E');
    const box = await page.locator('li[aria-label="adriatic.tif"] .locator-box').evaluate((e) => (e as HTMLElement).style.cssText);
    expect(box).toContain('left: 52.7'); // (10 + 180) / 360
    const cloud = page.getByRole('listitem', { name: 'pdal_autzen_trim.laz' }).getByRole('img');
    expect(await cloud.getAttribute('aria-label')).toMatch(/^Location: 44\.\d\d° N, 123\.\d\d° W$/);
    await page.screenshot({ path: join(resultsDir, 'preview-locators.png') });
    await page.close();
  });

  it('raster PMTiles: the tiles where the header bounds say, the outline around', async () => {
    const { page, requested } = await openPreview(cases['raster-pmtiles']);
    await waitReady(page, '[data-testid="preview-map"]');
    const counts = await page.evaluate(countColours, {
      selector: '[data-testid="preview-map"]', box: null, colours: { red: RED, land: LAND, sea: SEA }, tolerance: 40,
    });
    await page.screenshot({ path: join(resultsDir, 'preview-raster-pmtiles.png') });
    expect(counts.distinct).toBeGreaterThan(3);
    expect(counts.inside.red / counts.insideTotal).toBeGreaterThan(0.95);
    expect(counts.outside.red).toBe(0);
    expect(counts.outside.land).toBeGreaterThan(500);
    expect(counts.outside.sea).toBeGreaterThan(500);
    expect(requested.some((p) => p.endsWith('/MapPreview.js'))).toBe(true);
    expect(requested.some((p) => p.endsWith('/TilesPreview.js'))).toBe(false);
    await closePreview(page);
    await page.close();
  });

  it('COG in Web Mercator: read in ranges, placed by its own bounds', async () => {
    const { page } = await openPreview(cases['raster-cog']);
    await waitReady(page, '[data-testid="preview-map"]');
    const counts = await page.evaluate(countColours, {
      selector: '[data-testid="preview-map"]', box: null, colours: { red: RED, land: LAND, sea: SEA }, tolerance: 40,
    });
    await page.screenshot({ path: join(resultsDir, 'preview-raster-cog.png') });
    expect(counts.inside.red / counts.insideTotal).toBeGreaterThan(0.9);
    expect(counts.outside.red).toBe(0);
    expect(counts.outside.land).toBeGreaterThan(500);
    const stats = await served.stats();
    expect(stats.bodyBytes).toBeLessThan(statSync(cases['raster-cog'].output!).size * 4);
    await closePreview(page);
    await page.close();
  });

  it('raster PMTiles with nodata: the collar shows the map beneath, the scene its own colours', async () => {
    const { page } = await openPreview(cases['nodata-pmtiles']);
    await waitReady(page, '[data-testid="preview-map"]');
    // Patches of 5 by 5 canvas pixels, placed by fractions of the output's bounds: near the
    // four corners (the scene is rotated within its box, so these are nodata) and in the middle.
    const patches = await page.evaluate((spots: [number, number][]) => {
      const el = document.querySelector('[data-testid="preview-map"]') as HTMLElement & { ovMap?: any; ovFacts?: any };
      const source = el.querySelector('canvas') as HTMLCanvasElement;
      const scale = source.width / source.clientWidth;
      const c = document.createElement('canvas');
      c.width = source.width;
      c.height = source.height;
      const ctx = c.getContext('2d', { willReadFrequently: true })!;
      ctx.drawImage(source, 0, 0);
      const [w, s, e, n] = el.ovFacts.bounds;
      return spots.map(([fx, fy]) => {
        const p = el.ovMap.project([w + (e - w) * fx, n - (n - s) * fy]);
        const x = Math.round(p.x * scale) - 2;
        const y = Math.round(p.y * scale) - 2;
        const px = ctx.getImageData(x, y, 5, 5).data;
        const out: number[][] = [];
        for (let i = 0; i < px.length; i += 4) out.push([px[i], px[i + 1], px[i + 2]]);
        return out;
      });
    }, [[0.03, 0.03], [0.97, 0.03], [0.03, 0.97], [0.97, 0.97], [0.5, 0.5], [0.45, 0.55]] as [number, number][]);
    await page.screenshot({ path: join(resultsDir, 'preview-nodata-pmtiles.png') });
    const near = (rgb: number[], col: [number, number, number], tolerance: number) =>
      Math.abs(rgb[0] - col[0]) + Math.abs(rgb[1] - col[1]) + Math.abs(rgb[2] - col[2]) <= tolerance;
    const beneath = (rgb: number[]) => near(rgb, SEA, 12) || near(rgb, LAND, 12);
    for (const collar of patches.slice(0, 4)) {
      // The map's own background (sea, or land where the outline has some), never black.
      expect(collar.filter(beneath).length, JSON.stringify(collar[12])).toBe(25);
    }
    for (const scene of patches.slice(4)) {
      expect(scene.filter(beneath).length, JSON.stringify(scene[12])).toBe(0);
      expect(scene.some((rgb) => rgb[0] + rgb[1] + rgb[2] > 30)).toBe(true);
    }
    await closePreview(page);
    await page.close();
  });

  it('vector PMTiles: a generated style draws every source layer over the outline', async () => {
    const { page } = await openPreview(cases['vector-pmtiles']);
    await waitReady(page, '[data-testid="preview-map"]');
    const counts = await page.evaluate(countColours, {
      selector: '[data-testid="preview-map"]', box: null, colours: { point: POINT, land: LAND, sea: SEA }, tolerance: 60,
    });
    await page.screenshot({ path: join(resultsDir, 'preview-vector-pmtiles.png') });
    expect(counts.inside.point).toBeGreaterThan(30); // the cities' circles
    expect(counts.inside.land + counts.outside.land).toBeGreaterThan(1000);
    expect(counts.inside.sea + counts.outside.sea).toBeGreaterThan(1000);
    await closePreview(page);
    await page.close();
  });

  for (const name of ['pointcloud-3tz', 'tileset-3tz']) {
    it(`${name}: drawn in 3D from the archive's entries, framed on its bounding volume`, async () => {
      const { page, requested } = await openPreview(cases[name]);
      await waitReady(page, '[data-testid="preview-3d"]');
      const size = await page.locator('[data-testid="preview-3d"]').boundingBox();
      const w = size!.width, h = size!.height;
      const counts = await page.evaluate(countColours, {
        selector: '[data-testid="preview-3d"]', box: [w * 0.25, h * 0.25, w * 0.75, h * 0.75], colours: { sky: SKY }, tolerance: 12,
      });
      await page.screenshot({ path: join(resultsDir, `preview-${name}.png`) });
      expect(counts.distinct).toBeGreaterThan(8);
      // The data stands in the middle of the view (the camera is framed on its bounding volume).
      expect(1 - counts.inside.sky / counts.insideTotal).toBeGreaterThan(0.02);
      // Entries were read by name, never the archive whole.
      const handle = served.handles[cases[name].output!];
      expect(requested).toContain(`/_output/${handle}/tileset.json`);
      expect(requested.filter((p) => p === `/_output/${handle}`)).toEqual([]);
      if (name === 'pointcloud-3tz') {
        const colour = page.getByLabel('Colour');
        const offered = await colour.locator('option').allTextContents();
        expect(offered).toEqual(expect.arrayContaining(['RGB', 'Height', 'Intensity', 'Classification']));
        expect(await colour.inputValue()).toBe('rgb'); // the points' own colours first
        const before = await page.evaluate(countColours, {
          selector: '[data-testid="preview-3d"]', box: [w * 0.25, h * 0.25, w * 0.75, h * 0.75], colours: {}, tolerance: 0,
        });
        await colour.selectOption('height');
        await page.getByLabel('Point size').fill('6');
        await page.waitForTimeout(400);
        const after = await page.evaluate(countColours, {
          selector: '[data-testid="preview-3d"]', box: [w * 0.25, h * 0.25, w * 0.75, h * 0.75], colours: { sky: SKY }, tolerance: 12,
        });
        await page.screenshot({ path: join(resultsDir, `preview-${name}-height.png`) });
        // Larger points cover more of the view, in other colours.
        expect(after.insideTotal - after.inside.sky).toBeGreaterThan(counts.insideTotal - counts.inside.sky);
        expect(after.signature).not.toBe(before.signature);
      }
      await closePreview(page);
      await page.close();
    });
  }
});
