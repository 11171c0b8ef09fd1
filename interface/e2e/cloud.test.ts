// A point cloud seen from near and far: a corpus LAZ of 697,721 points (four levels of tiles)
// is converted to .3tz by the program's CLI, its entries are served by the program's own output
// service, and two viewers at their default error targets draw it in Debian's chromium (WebGL
// through SwiftShader) from 40x, 8x and 1x the cloud's bounding-sphere radius, looking down at
// its centre: 3d-tiles-renderer (the interface's own 3D library) and CesiumJS (which also stops
// drawing a tileset whose own geometric error looks small on screen). Points are drawn from
// every distance, never fewer closer in, and close up refinement reaches every leaf.
import { createServer, type Server } from 'node:http';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, normalize, resolve, sep } from 'node:path';
import { transformWithEsbuild } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext } from 'playwright-core';
import { interfaceDir, launchBrowser, resultsDir } from './harness';
import { cli, convert, inspect, outputServer, serveOutputs, type Served } from './previews';
import type { ViewFacts } from './cloud_view';
import { validateTilesets } from './validator';

const corpus = resolve(interfaceDir, '..', '..', 'shared', 'corpus');
const input = join(corpus, 'laz', 'pdal_las_with_several_extra_byte_bloc.laz');
const skip =
  [cli, outputServer].filter((t) => !existsSync(t)).map((t) => `${t} is not built`)[0] ??
  (existsSync(input) ? null : 'the sample corpus is not beside the project root');
if (skip) console.warn(`SKIPPED point-cloud views: ${skip}`);

const modules = join(interfaceDir, 'node_modules');
// CesiumJS is installed for the tests in tests/cesium_view (scripts/setup.sh runs its npm ci).
const cesiumBuild = join(interfaceDir, '..', 'tests', 'cesium_view', 'node_modules', 'cesium', 'Build', 'Cesium');
const noCesium = existsSync(join(cesiumBuild, 'Cesium.js')) ? null : 'CesiumJS is not installed (npm ci in tests/cesium_view)';
if (!skip && noCesium) console.warn(`SKIPPED the CesiumJS views: ${noCesium}`);

// The page loads three.js and 3d-tiles-renderer as the packages ship them, through an import
// map; CesiumJS from its built files when the page asks for it.
const pageHtml = `<!doctype html><html><head><meta charset="utf-8"><style>body{margin:0;background:#000}</style>
<script type="importmap">{"imports":{
  "three":"/modules/three/build/three.module.js",
  "three/addons/":"/modules/three/examples/jsm/",
  "3d-tiles-renderer":"/modules/3d-tiles-renderer/build/index.js"}}</script>
<script type="module" src="/cloud_view.js"></script></head><body></body></html>`;

const types: Record<string, string> = { '.js': 'text/javascript; charset=utf-8', '.json': 'application/json', '.css': 'text/css', '.wasm': 'application/wasm' };

/** The file under root that a request path names, or null when it lies outside. */
function within(root: string, rest: string): string | null {
  const file = normalize(join(root, rest));
  return file.startsWith(root + sep) && existsSync(file) ? file : null;
}

/** Serves the test page, its module (types stripped), the two packages' files and CesiumJS. */
async function servePage(): Promise<{ url: string; close: () => Promise<void> }> {
  const view = (await transformWithEsbuild(readFileSync(join(interfaceDir, 'e2e', 'cloud_view.ts'), 'utf8'), 'cloud_view.ts')).code;
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file: string | null = null;
    if (path === '/') return void res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(pageHtml);
    if (path === '/cloud_view.js') return void res.writeHead(200, { 'content-type': types['.js'] }).end(view);
    if (path === '/favicon.ico') return void res.writeHead(204).end();
    const m = /^\/modules\/(three|3d-tiles-renderer)\/(.*)$/.exec(path);
    if (m) file = within(join(modules, m[1]), m[2]);
    else if (path.startsWith('/cesium/')) file = within(cesiumBuild, path.slice('/cesium/'.length));
    if (!file) return void res.writeHead(404).end();
    const ext = /\.[a-z0-9]+$/i.exec(file)?.[0] ?? '';
    res.writeHead(200, { 'content-type': types[ext] ?? 'application/octet-stream' }).end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const address = server.address();
  const port = typeof address === 'object' && address ? address.port : 0;
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise<void>((ok) => server.close(() => ok())) };
}

let work = '';
let output = '';
let tilesetUrl = '';
let served: Served;
let site: Awaited<ReturnType<typeof servePage>>;
let context: BrowserContext;
let closeBrowser: () => Promise<void>;
// From far to near, as a user zooms in.
const MULTIPLES = [40, 8, 1];

beforeAll(async () => {
  if (skip) return;
  work = mkdtempSync(join(tmpdir(), 'ov-cloud-view-'));
  output = convert(input, '3tz', work);
  served = await serveOutputs([output]);
  tilesetUrl = `http://127.0.0.1:${served.port}/_output/${served.handles[output]}/tileset.json`;
  site = await servePage();
  ({ context, close: closeBrowser } = await launchBrowser({ webgl: true }));
  // Everything the viewers read is on this machine.
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.fulfill({ status: 204, body: '' }));
}, 60_000);

afterAll(async () => {
  await closeBrowser?.();
  await site?.close();
  served?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** Opens the tileset in one viewer and answers what it draws at each distance. */
async function viewsIn(viewer: 'open' | 'openCesium', label: string): Promise<Record<number, ViewFacts>> {
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') console.error(`page error: ${m.text()}`);
  });
  await page.goto(site.url);
  await page.waitForFunction(() => !!window.ovCloud);
  await page.evaluate(
    async ([kind, url]) => {
      window.ovCloud.viewer = await window.ovCloud[kind as 'open' | 'openCesium'](url);
    },
    [viewer, tilesetUrl],
  );
  const views: Record<number, ViewFacts> = {};
  for (const k of MULTIPLES) {
    const v = await page.evaluate((m) => window.ovCloud.viewer!.view(m), k);
    views[k] = v;
    console.log(`${label}, ${k}x the radius (${Math.round(v.distance)} m): ${v.points} points in ${v.visibleTiles.length} tiles, ` +
      `${v.leavesReached.length} of ${v.leaves.length} leaves, ${v.drawnPixels} pixels drawn (${v.frames} frames)`);
    await page.screenshot({ path: join(resultsDir, `cloud-${label}-${k}x.png`) });
  }
  await page.close();
  return views;
}

function expectShownFromEveryDistance(views: Record<number, ViewFacts>) {
  for (const k of MULTIPLES) {
    expect(views[k].errorTarget, 'the viewer keeps its default error target').toBe(16);
    expect(views[k].rootVisible, `${k}x: the root tile, which stands for the whole cloud`).toBe(true);
    expect(views[k].points, `${k}x`).toBeGreaterThan(0);
    expect(views[k].drawnPixels, `${k}x`).toBeGreaterThan(0);
  }
  expect(views[8].points).toBeGreaterThanOrEqual(views[40].points);
  expect(views[1].points).toBeGreaterThanOrEqual(views[8].points);
  // Far off, the coarse levels stand for the cloud: not every tile is needed.
  expect(views[40].points).toBeLessThan(views[1].points);
}

function expectEveryLeafCloseUp(views: Record<number, ViewFacts>) {
  const close = views[1];
  expect(close.leaves.length).toBeGreaterThan(8); // a tree of several levels
  expect(close.leavesReached).toEqual(close.leaves);
  expect(close.points).toBe((inspect(input) as { pointCount: number }).pointCount);
}

describe.skipIf(skip)('a point cloud from near and far', () => {
  let three: Record<number, ViewFacts>;
  let cesium: Record<number, ViewFacts>;

  it('3d-tiles-renderer draws it from every distance, more of it closer in', async () => {
    three = await viewsIn('open', '3d-tiles-renderer');
    expectShownFromEveryDistance(three);
  }, 90_000);

  it('3d-tiles-renderer reaches every leaf close up and draws every point there', () => {
    expectEveryLeafCloseUp(three);
  });

  it.skipIf(noCesium)('CesiumJS draws it from every distance, more of it closer in', async () => {
    cesium = await viewsIn('openCesium', 'CesiumJS');
    expectShownFromEveryDistance(cesium);
  }, 90_000);

  it.skipIf(noCesium)('CesiumJS reaches every leaf close up and draws every point there', () => {
    expectEveryLeafCloseUp(cesium);
  });

  it('is a tileset the 3D Tiles validator accepts', (ctx) => {
    const v = validateTilesets([output]);
    console.log(v.report.split('\n').pop());
    if (v.skipped) ctx.skip(v.skipped);
    expect(v.ok, v.report).toBe(true);
  });
});
