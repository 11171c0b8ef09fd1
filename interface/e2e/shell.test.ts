// The built interface as the window shell runs it: a stand-in for the shell's "ov" message
// handler is put into the page, so the native adapter, the on-demand modules (dialog,
// opener, web-view events) and the path intake run exactly as in the desktop window.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { distDir, launchBrowser, requireDist, serveStatic } from './harness';

let server: Awaited<ReturnType<typeof serveStatic>>;
let context: BrowserContext;
let closeBrowser: () => Promise<void>;

beforeAll(async () => {
  requireDist();
  server = await serveStatic(distDir);
  ({ context, close: closeBrowser } = await launchBrowser());
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: '{"version":"0.3.4"}' }),
  );
});
afterAll(async () => {
  await closeBrowser?.();
  await server?.close();
});

interface Sent {
  kind: string;
  cmd?: string;
  args?: Record<string, any>;
  options?: Record<string, unknown>;
  url?: string;
}

/** A stand-in for the shell; `answers` replaces inspect_path's answer for the paths it names. */
function fakeShell(answers: Record<string, unknown> = {}) {
  // A pending conversion: answered, or failed with a text and whether it is a cancellation.
  type Pending = { res: (v: unknown) => void; rej: (error: string, cancelled?: boolean) => void };
  const w = window as any;
  const shell = { sent: [] as unknown[], dialogAnswers: [] as unknown[], converts: {} as Record<string, Pending> };
  w.__shell = shell;
  const inspect = (path: string) => {
    const name = path.split('/').pop() ?? '';
    const raster = name.endsWith('.tif');
    return {
      kind: raster ? 'geotiff' : 'tileset',
      validation: { code: 'ok', message: '' },
      nativeMaxZoom: raster ? 15 : null,
      minZoomFloor: 0,
      epsg: raster ? 2056 : 4978,
      crsName: raster ? 'CH1903+ / LV95' : 'Earth-centred, near 46.948° N, 7.447° E',
      outputs: raster ? ['cog', 'pmtiles'] : ['3tz'],
      sizeBytes: 5_000_000,
      dataRaster: false,
      bandSummary: raster ? '3-band Byte' : '',
      detail: raster ? '' : '12 files · 3D Tiles 1.1',
      note: '',
    };
  };
  // The back end's plan of a run: "x.ext" names, a later repeat numbered " (2)", and the
  // files listed in w.__existing standing already.
  const plan = (reqs: any[]) => {
    const taken = new Set<string>();
    return reqs.map((r) => {
      const file = r.inputPath.split('/').pop() ?? '';
      const stem = file.replace(/\.[^.]*$/, '');
      const ext = r.outputFormat === 'cog' ? '.tif' : `.${r.outputFormat}`;
      const base = r.outputFormat === 'cog' ? `${stem}_cog` : stem;
      let name = `${base}${ext}`;
      for (let n = 2; taken.has(`${r.outputDir}/${name}`); n++) name = `${base} (${n})${ext}`;
      taken.add(`${r.outputDir}/${name}`);
      const outputPath = `${r.outputDir}/${name}`;
      return { outputName: name, outputPath, exists: (w.__existing ?? []).includes(outputPath), renamed: name !== `${base}${ext}` };
    });
  };
  w.webkit = {
    messageHandlers: {
      ov: {
        postMessage(m: any): Promise<unknown> {
          shell.sent.push(JSON.parse(JSON.stringify(m)));
          if (m.kind === 'dialog') return Promise.resolve(shell.dialogAnswers.length ? shell.dialogAnswers.shift() : null);
          if (m.kind === 'open') {
            return /^https?:/.test(m.url) ? Promise.resolve(null) : Promise.reject('only http and https addresses can be opened');
          }
          // Command calls are answered as the shell answers them: { ok } or { error, cancelled }.
          const ok = (v: unknown) => Promise.resolve({ ok: v });
          if (m.cmd === 'inspect_path') return ok(m.args.path in answers ? answers[m.args.path] : inspect(m.args.path));
          if (m.cmd === 'convert_file') {
            return new Promise((resolve) => {
              shell.converts[m.args.req.id] = {
                res: (v: unknown) => resolve({ ok: v }),
                rej: (error: string, cancelled = false) => resolve({ error, cancelled }),
              };
            });
          }
          if (m.cmd === 'plan_outputs') return ok(plan(m.args.reqs));
          if (m.cmd === 'cancel_file') {
            const pending = shell.converts[m.args.id];
            setTimeout(() => pending?.rej('cancelled', true), 10);
            return ok(null);
          }
          return Promise.resolve({ error: `command ${m.cmd} not found`, cancelled: false });
        },
      },
    },
  };
}

async function openShellPage(answers: Record<string, unknown> = {}): Promise<Page> {
  const page = await context.newPage();
  await page.addInitScript(fakeShell, answers);
  await page.goto(server.url);
  return page;
}

const sent = (page: Page) => page.evaluate(() => (window as any).__shell.sent) as Promise<Sent[]>;
const invoked = async (page: Page, cmd: string) => (await sent(page)).filter((m) => m.kind === 'invoke' && m.cmd === cmd);
const answerDialog = (page: Page, answer: unknown) => page.evaluate((a) => (window as any).__shell.dialogAnswers.push(a), answer);
const push = (page: Page, name: string, payload: unknown) =>
  page.evaluate(([n, p]) => (window as any).__OV_EVENT__(n, p), [name, payload] as const);
const card = (page: Page, name: string) => page.getByRole('listitem', { name, exact: true });

describe('the window with the shell bridge', () => {
  it('takes drops, dialogs and folders as paths, converts through the commands and relays progress', async () => {
    const page = await openShellPage();
    await page.getByRole('button', { name: 'Choose 3D Tiles folder' }).waitFor();
    expect(await page.getByText('conversions are simulated').count()).toBe(0);
    expect(await page.getByTestId('file-chooser').count()).toBe(0);

    // Shell drag-and-drop: highlight, then a filtered drop.
    const zone = page.getByRole('region', { name: 'Drop zone' });
    await expect.poll(async () => {
      await push(page, 'ov://drag-drop', { type: 'enter', paths: ['/d/city.tif'], position: { x: 5, y: 5 } });
      return zone.getAttribute('class');
    }).toContain('dragging');
    await push(page, 'ov://drag-drop', { type: 'leave', paths: [], position: { x: 0, y: 0 } });
    expect(await zone.getAttribute('class')).not.toContain('dragging');
    await push(page, 'ov://drag-drop', { type: 'over', paths: [], position: { x: 9, y: 9 } });
    await push(page, 'ov://drag-drop', {
      type: 'drop',
      paths: ['/d/notes.txt', '/d/city.tif', '/d/city.old', '/d/mesh/tileset.json', '/d/city'],
      position: { x: 9, y: 9 },
    });
    expect(await zone.getAttribute('class')).not.toContain('dragging');
    await card(page, 'city').getByText('Output: .3tz (3D Tiles archive)').waitFor();
    expect(await page.getByRole('listitem').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')))).toEqual(['city.tif', 'mesh', 'city']);
    expect((await invoked(page, 'inspect_path')).map((m) => m.args)).toEqual([{ path: '/d/city.tif' }, { path: '/d/mesh' }, { path: '/d/city' }]);
    expect(await card(page, 'city.tif').locator('.meta').textContent()).toBe('GeoTIFF • 4.8 MB • CH1903+ / LV95 (EPSG:2056)');

    // "Choose files": the Maps filter; what the filter lets through.
    await answerDialog(page, ['/e/x.tif', '/e/readme.txt']);
    await page.getByRole('button', { name: 'Choose files' }).click();
    await card(page, 'x.tif').waitFor();
    // "Choose 3D Tiles folder": every folder is kept, whatever its name.
    await answerDialog(page, ['/e/v1.2']);
    await page.getByRole('button', { name: 'Choose 3D Tiles folder' }).click();
    await card(page, 'v1.2').waitFor();
    // "Change…": one folder for every output.
    await answerDialog(page, '/out/exports');
    await page.getByRole('button', { name: 'Change…' }).click();
    const folder = page.locator('.save-to .folder');
    await folder.waitFor();
    expect(await folder.textContent()).toBe('exports');
    expect(await folder.getAttribute('title')).toBe('/out/exports');
    expect(await page.getByRole('button', { name: 'Reset' }).getAttribute('title')).toBe('Save next to each input file');
    const dialogs = (await sent(page)).filter((m) => m.kind === 'dialog').map((m) => m.options);
    expect(dialogs).toEqual([
      { multiple: true, directory: false, filters: [{ name: 'Maps', extensions: ['tif', 'tiff', 'mbtiles', 'tpk', 'tpkx', 'zip', '3tz', 'las', 'laz'] }] },
      { multiple: true, directory: true, title: 'Choose a 3D Tiles tileset folder' },
      { multiple: false, directory: true, title: 'Choose output folder' },
    ]);
    // A cancelled dialog adds nothing.
    await page.getByRole('button', { name: 'Choose files' }).click();
    expect(await page.getByRole('listitem').count()).toBe(5);

    // Convert all: one job at a time, progress by job id, done / cancelled / failed.
    await page.getByRole('button', { name: 'Convert all (5)' }).click();
    await expect.poll(async () => (await invoked(page, 'convert_file')).length).toBe(1);
    const [first] = await invoked(page, 'convert_file');
    const id = first.args!.req.id as string;
    expect(first.args).toEqual({
      req: {
        id, inputPath: '/d/city.tif', kind: 'geotiff', outputFormat: 'cog', outputDir: '/out/exports', reproject: false,
        minZoom: null, maxZoom: null, compression: 'auto', outputName: 'city_cog.tif',
      },
    });
    await push(page, 'convert:progress', { id: 'someone-else-9-3', fraction: 0.9, stage: 'Packing tiles' });
    await push(page, 'convert:progress', { id, fraction: 0.42, stage: 'Writing Cloud-Optimized GeoTIFF' });
    const city = card(page, 'city.tif');
    await expect.poll(() => city.locator('.pct').textContent()).toBe('42%');
    expect(await city.locator('.stage').textContent()).toBe('Writing Cloud-Optimized GeoTIFF');
    await push(page, 'convert:progress', { id, fraction: 1, stage: 'Done' });
    await page.evaluate((i) => (window as any).__shell.converts[i].res({ outputPath: '/out/exports/city_cog.tif', outputBytes: 6_500_000 }), id);
    await city.getByText('✓ Done').waitFor();
    expect(await city.locator('.saved').textContent()).toBe('Saved → /out/exports/city_cog.tif');
    expect(await city.locator('.out-size').textContent()).toBe('6.2 MB');

    await expect.poll(async () => (await invoked(page, 'convert_file')).length).toBe(2);
    await card(page, 'mesh').getByRole('button', { name: 'Cancel' }).click();
    await card(page, 'mesh').getByText('Cancelled').waitFor();
    expect((await invoked(page, 'cancel_file')).map((m) => m.args)).toEqual([{ id: (await invoked(page, 'convert_file'))[1].args!.req.id }]);

    await expect.poll(async () => (await invoked(page, 'convert_file')).length).toBe(3);
    const third = (await invoked(page, 'convert_file'))[2].args!.req;
    expect(third).toMatchObject({ inputPath: '/d/city', kind: 'tileset', outputFormat: '3tz' });
    await page.evaluate((i) => (window as any).__shell.converts[i].rej('engine not found: python3'), third.id);
    await card(page, 'city').getByText('Failed').waitFor();
    expect(await card(page, 'city').locator('.error-line').textContent()).toBe('engine not found: python3');

    for (const n of [3, 4]) {
      await expect.poll(async () => (await invoked(page, 'convert_file')).length).toBe(n + 1);
      const req = (await invoked(page, 'convert_file'))[n].args!.req;
      // The back end ends a job as cancelled that the user did not cancel.
      await page.evaluate((i) => (window as any).__shell.converts[i].rej('cancelled', true), req.id);
    }
    await page.getByRole('button', { name: 'Convert all', exact: true }).waitFor();
    expect(await card(page, 'v1.2').getByText('Cancelled').isVisible()).toBe(true);

    // The hand-off opens the web map application through the shell.
    await page.getByRole('button', { name: 'Open Orvane ↗' }).click();
    await expect.poll(async () => (await sent(page)).filter((m) => m.kind === 'open').length).toBe(1);
    expect((await sent(page)).find((m) => m.kind === 'open')!.url).toMatch(/^https:\/\//);
    await page.getByRole('button', { name: 'Reset' }).click();
    expect(await page.getByText('same folder as input').isVisible()).toBe(true);
    await page.close();
  });

  it('shows the output system as text for a Web Mercator raster going to COG, and the choice for others', async () => {
    const raster = { kind: 'geotiff', validation: { code: 'ok', message: '' }, outputs: ['cog', 'pmtiles'], sizeBytes: 1_000_000 };
    const page = await openShellPage({
      '/w/mercator.tif': { ...raster, epsg: 3857, crsName: 'WGS 84 / Pseudo-Mercator', nativeMaxZoom: 17 },
      '/w/utm.tif': { ...raster, epsg: 32632, crsName: 'WGS 84 / UTM zone 32N', nativeMaxZoom: 17 },
    });
    await page.getByRole('button', { name: 'Choose files' }).waitFor();
    await push(page, 'ov://drag-drop', { type: 'drop', paths: ['/w/mercator.tif', '/w/utm.tif'], position: { x: 1, y: 1 } });
    const mercator = card(page, 'mercator.tif');
    await mercator.getByLabel('Output', { exact: true }).waitFor();
    expect(await mercator.getByLabel('Output', { exact: true }).inputValue()).toBe('cog');
    expect(await mercator.getByLabel('Output CRS').count()).toBe(0);
    const text = mercator.getByText('Output CRS:');
    expect(await text.textContent()).toBe('Output CRS: WGS 84 / Pseudo-Mercator (EPSG:3857)');
    expect(await text.getAttribute('title')).toBe('Output coordinate system');
    // A system other than Web Mercator keeps the choice.
    const utm = card(page, 'utm.tif');
    expect(await utm.getByLabel('Output CRS').locator('option').allTextContents()).toEqual([
      'Same as input — WGS 84 / UTM zone 32N',
      'Web Mercator (EPSG:3857)',
    ]);
    // PMTiles is always Web Mercator; back on COG the input's own name shows again.
    await mercator.getByLabel('Output', { exact: true }).selectOption({ label: 'PMTiles' });
    expect(await text.textContent()).toBe('Output CRS: Web Mercator (EPSG:3857)');
    await mercator.getByLabel('Output', { exact: true }).selectOption({ label: 'COG' });
    expect(await text.textContent()).toBe('Output CRS: WGS 84 / Pseudo-Mercator (EPSG:3857)');
    await page.close();
  });

  it('offers zoom 0–16 when "All zoom levels" is unchecked on a raster without a native level', async () => {
    const page = await openShellPage({
      '/w/scan.tif': {
        kind: 'geotiff',
        validation: { code: 'ok', message: '' },
        outputs: ['pmtiles', 'cog'],
        epsg: 2056,
        crsName: 'CH1903+ / LV95',
        nativeMaxZoom: null,
        minZoomFloor: 0,
        sizeBytes: 100_000_000,
      },
    });
    await page.getByRole('button', { name: 'Choose files' }).waitFor();
    await push(page, 'ov://drag-drop', { type: 'drop', paths: ['/w/scan.tif'], position: { x: 1, y: 1 } });
    const scan = card(page, 'scan.tif');
    const all = scan.getByLabel('All zoom levels');
    await all.waitFor();
    expect(await all.isChecked()).toBe(true);
    // No pixel facts: 17 levels (0–16), 100,000,000 B × 3.32 × 0.1.
    expect(await scan.getByText('Est. output').textContent()).toBe('Est. output 32 MB');
    await all.uncheck();
    expect(await scan.getByLabel('Lowest zoom level').inputValue()).toBe('0');
    expect(await scan.getByLabel('Highest zoom level').inputValue()).toBe('16');
    expect(await scan.getByText('Est. output').textContent()).toBe('Est. output 32 MB');
    await scan.getByLabel('Highest zoom level').fill('5');
    expect(await scan.getByText('Est. output').textContent()).toBe('Est. output 19 MB');
    await all.check();
    expect(await scan.getByLabel('Highest zoom level').count()).toBe(0);
    await all.uncheck();
    expect(await scan.getByLabel('Highest zoom level').inputValue()).toBe('16');
    await page.close();
  });

  it('names repeated outputs and outputs that will be replaced on the cards before the run', async () => {
    const page = await openShellPage();
    await page.evaluate(() => ((window as any).__existing = ['/out/roads_cog.tif']));
    await page.getByRole('button', { name: 'Choose files' }).waitFor();
    await answerDialog(page, '/out');
    await page.getByRole('button', { name: 'Change…' }).click();
    await push(page, 'ov://drag-drop', {
      type: 'drop', paths: ['/a/city.tif', '/b/city.tif', '/a/roads.tif'], position: { x: 1, y: 1 },
    });
    const cards = page.getByRole('listitem');
    await expect.poll(() => cards.count()).toBe(3);
    // The second city.tif would write the first one's output: it gets a number, and says so.
    await cards.nth(1).getByText('Saves as city_cog (2).tif').waitFor();
    expect(await cards.nth(0).locator('.planned-name').count()).toBe(0);
    // roads_cog.tif already stands in the output folder.
    await cards.nth(2).getByText('Replaces roads_cog.tif').waitFor();
    expect(await cards.nth(0).locator('.replaces').count()).toBe(0);
    // The run writes exactly the names the cards showed.
    await page.getByRole('button', { name: 'Convert all (3)' }).click();
    await expect.poll(async () => (await invoked(page, 'convert_file')).length).toBe(1);
    const [first] = await invoked(page, 'convert_file');
    expect(first.args!.req.outputName).toBe('city_cog.tif');
    await page.evaluate((id) => (window as any).__shell.converts[id].res({ outputPath: '/out/city_cog.tif', outputBytes: 1 }),
      first.args!.req.id);
    await expect.poll(async () => (await invoked(page, 'convert_file')).length).toBe(2);
    expect((await invoked(page, 'convert_file'))[1].args!.req.outputName).toBe('city_cog (2).tif');
    await page.close();
  });

  it('loads the dialog, opener and web-view modules as their own files', async () => {
    const page = await context.newPage();
    const loaded: string[] = [];
    page.on('request', (r) => loaded.push(new URL(r.url()).pathname));
    await page.addInitScript(fakeShell);
    await page.goto(server.url);
    await page.getByRole('button', { name: 'Choose files' }).click();
    await expect.poll(() => loaded.filter((p) => p.startsWith('/assets/')).sort()).toEqual([
      '/assets/dialog.js',
      '/assets/index.css',
      '/assets/index.js',
      '/assets/webview.js',
    ]);
    await page.close();
  });
});
