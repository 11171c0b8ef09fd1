// The built interface in preview mode (no window shell): Debian's chromium through
// playwright-core, against dist/ served from 127.0.0.1.
import { mkdirSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { resultsDir } from './harness';
import { serveInterface } from './served';

const MANIFEST = '**/tools/tile-converter-version.json';
// Inputs are sparse files of the wanted size: the preview reads only names and sizes.
const ui = serveInterface('ov-inputs-');
const { inputDir } = ui;

beforeAll(() => {
  mkdirSync(resultsDir, { recursive: true });
});

async function openPage(options: { manifest?: unknown; manifestStatus?: number; dark?: boolean; width?: number } = {}): Promise<Page> {
  const page = await ui.context.newPage();
  // Addresses the page opens in a new browsing context are recorded, not visited.
  await page.addInitScript(() => {
    const w = window as unknown as { __opened: unknown[][] };
    w.__opened = [];
    window.open = (...args: unknown[]) => {
      w.__opened.push(args);
      return null;
    };
  });
  await page.emulateMedia({ colorScheme: options.dark ? 'dark' : 'light' });
  await page.setViewportSize({ width: options.width ?? 900, height: 740 });
  await page.route(MANIFEST, (route) =>
    options.manifest === undefined
      ? route.fulfill({ status: options.manifestStatus ?? 200, contentType: 'application/json', body: JSON.stringify({ version: '0.3.4' }) })
      : route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(options.manifest) }),
  );
  await page.goto(ui.server.url);
  return page;
}

const MB = 1024 * 1024;
function inputFile(name: string, size: number): string {
  const path = join(inputDir, name);
  writeFileSync(path, '');
  truncateSync(path, Math.round(size));
  return path;
}

async function addFiles(page: Page, files: { name: string; size: number }[]) {
  await page.getByTestId('file-chooser').setInputFiles(files.map((f) => inputFile(f.name, f.size)));
}

const card = (page: Page, name: string): Locator => page.getByRole('listitem', { name, exact: true });

describe('the main window in preview mode', () => {
  it('opens with the title, the empty queue and the simulated-backend warning', async () => {
    const page = await openPage();
    expect(await page.title()).toBe('Orvane Tile Converter');
    await expect.poll(() => page.getByRole('heading', { level: 1 }).textContent()).toBe('Orvane Tile Converter');
    expect(await page.getByText('v0.3.4', { exact: true }).isVisible()).toBe(true);
    expect(await page.getByRole('img', { name: 'Orvane' }).isVisible()).toBe(true);
    expect(await page.getByText('No files yet — drop some in to get started.').isVisible()).toBe(true);
    const warning = page.getByText('⚠ Mock backend (browser preview) — conversions are simulated');
    expect(await warning.getAttribute('title')).toBe('Install the desktop build for real conversion');
    expect(await page.getByRole('button', { name: 'Convert all', exact: true }).isDisabled()).toBe(true);
    // No folder pickers of the window shell in a browser.
    expect(await page.getByRole('button', { name: 'Choose 3D Tiles folder' }).count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Change…' }).count()).toBe(0);
    expect(await page.getByTestId('file-chooser').getAttribute('accept')).toBe('.tif,.tiff,.mbtiles,.tpk,.tpkx,.zip,.3tz,.las,.laz');
    await page.close();
  });

  it('adds files, shows the right cards, converts all with progress and cancellation, and hands off', async () => {
    const page = await openPage();
    await addFiles(page, [
      { name: 'city.tif', size: 1.5 * MB },
      { name: 'map.mbtiles', size: 10 * MB },
      { name: 'site-dem.tif', size: 2 * MB },
      { name: 'x_cog.tif', size: 3 * MB },
      { name: 'notes.txt', size: 10 },
      { name: 'scan.laz', size: 1 * MB },
    ]);
    await card(page, 'x_cog.tif').getByText('✓ Ready').waitFor();

    const city = card(page, 'city.tif');
    expect(await city.locator('.meta').textContent()).toBe('GeoTIFF • 1.5 MB • WGS 84 / UTM zone 54S (EPSG:32754)');
    expect(await city.getByText('Est. output').textContent()).toBe('Est. output 1.2 MB');
    expect(await card(page, 'scan.laz').locator('.meta').textContent()).toBe(
      'LAZ point cloud • 1.0 MB • 110,000 points · LAZ 1.2 · RGB • NAD83(HARN) / Oregon GIC Lambert (ft) · near 44.051° N, 123.071° W (EPSG:2994)',
    );
    expect(await card(page, 'scan.laz').getByText('Output: .3tz (3D Tiles archive)').isVisible()).toBe(true);
    expect(await card(page, 'map.mbtiles').getByText('Output: PMTiles').isVisible()).toBe(true);
    expect(await card(page, 'map.mbtiles').getByText('Output CRS: Web Mercator (EPSG:3857)').isVisible()).toBe(true);
    const notes = card(page, 'notes.txt');
    expect(await notes.getAttribute('class')).toContain('invalid');
    expect(await notes.locator('.error-line').textContent()).toBe(
      'Unsupported file type. Expected GeoTIFF/TIFF, COG, MBTiles, a 3D Tiles .zip/.3tz, or a LAS/LAZ point cloud.',
    );
    expect(await card(page, 'x_cog.tif').locator('.ready-text').textContent()).toBe(
      '✓ Already a Cloud-Optimized GeoTIFF — ready to use in Orvane as-is. No conversion needed.',
    );
    expect(await page.locator('.summary').textContent()).toBe('6 files · 4 to convert · 1 ready as-is · 1 invalid');

    // Output and zoom choices.
    const dem = card(page, 'site-dem.tif');
    await dem.getByLabel('Output', { exact: true }).selectOption({ label: 'PMTiles' });
    expect(await dem.locator('.warning').textContent()).toBe(
      "⚠ This is a 1-band Float32 raster. PMTiles bakes it to a fixed image — you'll lose stretch & styling in the app. Use COG to keep it editable.",
    );
    expect(await dem.getByText('Output CRS: Web Mercator (EPSG:3857)').isVisible()).toBe(true);
    expect(await dem.getByText('Est. output').textContent()).toBe('Est. output 717 KB');
    await dem.getByLabel('All zoom levels').uncheck();
    expect(await dem.getByLabel('Lowest zoom level').inputValue()).toBe('0');
    expect(await dem.getByLabel('Highest zoom level').inputValue()).toBe('18');
    await dem.getByLabel('Highest zoom level').fill('30');
    expect(await dem.getByLabel('Highest zoom level').inputValue()).toBe('24');
    await dem.getByLabel('Highest zoom level').fill('5');
    expect(await dem.getByText('Est. output').textContent()).toBe('Est. output 410 KB');
    await dem.getByLabel('All zoom levels').check();
    expect(await dem.getByLabel('Highest zoom level').count()).toBe(0);
    await dem.getByLabel('Output', { exact: true }).selectOption({ label: 'COG' });

    await city.getByLabel('Output CRS').selectOption({ label: 'Web Mercator (EPSG:3857)' });
    expect(await city.getByLabel('Output CRS').locator('option').allTextContents()).toEqual([
      'Same as input — WGS 84 / UTM zone 54S',
      'Web Mercator (EPSG:3857)',
    ]);

    // Convert all; cancel the first while it runs.
    await page.getByRole('button', { name: 'Convert all (4)' }).click();
    const running = page.getByRole('button', { name: 'Converting…' });
    expect(await running.isDisabled()).toBe(true);
    const bar = city.getByRole('progressbar');
    await expect.poll(async () => Number(await bar.getAttribute('aria-valuenow')), { timeout: 5000 }).toBeGreaterThan(5);
    expect(await city.locator('.stage').textContent()).toMatch(/^(Reading & validating|Reprojecting to Web Mercator)$/);
    expect(await city.locator('.pct').textContent()).toMatch(/^\d+%$/);
    // Locked while running.
    expect(await dem.getByLabel('Output', { exact: true }).isDisabled()).toBe(true);
    expect(await card(page, 'x_cog.tif').getByRole('button', { name: 'Re-process…' }).isDisabled()).toBe(true);
    await city.getByRole('button', { name: 'Cancel' }).click();
    await city.getByText('Cancelled', { exact: true }).waitFor();

    await page.getByRole('button', { name: 'Convert all', exact: true }).waitFor({ timeout: 20_000 });
    expect(await card(page, 'map.mbtiles').getByText('✓ Done').isVisible()).toBe(true);
    expect(await card(page, 'map.mbtiles').locator('.saved').textContent()).toBe('Saved → ./map.pmtiles');
    expect(await card(page, 'map.mbtiles').locator('.out-size').textContent()).toBe('5.0 MB');
    expect(await card(page, 'scan.laz').locator('.saved').textContent()).toBe('Saved → ./scan.3tz');
    expect(await card(page, 'site-dem.tif').locator('.saved').textContent()).toBe('Saved → ./site-dem_cog.tif');
    expect(await page.locator('.summary').textContent()).toBe('6 files · 1 ready as-is · 3 done · 1 cancelled · 1 invalid');

    // Hand-off notice: 3 done + 1 ready.
    const handoff = page.getByRole('region', { name: 'Files ready' });
    expect(await handoff.textContent()).toContain('4 files are ready for Orvane. Open Orvane and drag them onto your map to add them as layers.');
    await handoff.getByRole('button', { name: 'Open Orvane ↗' }).click();
    const opened = (await page.evaluate(() => (window as unknown as { __opened: string[][] }).__opened)) ?? [];
    expect(opened).toHaveLength(1);
    expect(opened[0][0]).toMatch(/^https:\/\//);
    expect(opened[0].slice(1)).toEqual(['_blank', 'noopener,noreferrer']);
    await handoff.getByRole('button', { name: 'Dismiss' }).click();
    expect(await handoff.count()).toBe(0);

    // Re-processing the COG shows its controls and hint; converting it brings the notice back.
    await card(page, 'x_cog.tif').getByRole('button', { name: 'Re-process…' }).click();
    const cog = card(page, 'x_cog.tif');
    expect(await cog.getByLabel('Output', { exact: true }).locator('option').allTextContents()).toEqual(['COG', 'PMTiles']);
    expect(await cog.locator('.hint').textContent()).toContain('Saved as _cog so your original is kept.');
    await page.getByRole('button', { name: 'Convert all (1)' }).click();
    await cog.getByText('✓ Done').waitFor({ timeout: 10_000 });
    // Still 4 usable files (the ready one became done): the dismissed notice stays away…
    await page.getByRole('button', { name: 'Convert all', exact: true }).waitFor();
    expect(await handoff.count()).toBe(0);
    // …until there are more than were acknowledged.
    await addFiles(page, [{ name: 'tiles.3tz', size: 4096 }]);
    await handoff.waitFor();
    expect(await handoff.textContent()).toContain('5 files are ready for Orvane.');

    // Clear finished keeps the invalid and the ready job.
    await page.getByRole('button', { name: 'Clear finished' }).click();
    expect(await page.getByRole('listitem').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')))).toEqual([
      'notes.txt',
      'tiles.3tz',
    ]);
    expect(await page.getByRole('button', { name: 'Clear finished' }).count()).toBe(0);
    await card(page, 'tiles.3tz').getByRole('button', { name: 'Remove' }).click();
    await card(page, 'notes.txt').getByRole('button', { name: 'Remove' }).click();
    await page.getByText('No files yet — drop some in to get started.').waitFor();
    await page.close();
  });

  it('hands off one file in the singular and accepts a dropped file', async () => {
    const page = await openPage();
    const dataTransfer = await page.evaluateHandle(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(2048)], 'tiles.3tz'));
      return dt;
    });
    const zone = page.getByRole('region', { name: 'Drop zone' });
    await zone.dispatchEvent('dragover', { dataTransfer });
    expect(await zone.getAttribute('class')).toContain('dragging');
    await zone.dispatchEvent('drop', { dataTransfer });
    expect(await zone.getAttribute('class')).not.toContain('dragging');
    await card(page, 'tiles.3tz').getByText('✓ Ready').waitFor();
    expect(await card(page, 'tiles.3tz').locator('.ready-text').textContent()).toContain('Already a 3D Tiles archive');
    expect(await page.getByRole('region', { name: 'Files ready' }).textContent()).toContain(
      'Your file is ready for Orvane. Open Orvane and drag it onto your map to add it as a layer.',
    );
    await page.close();
  });
});

describe('help panel, update check and theme', () => {
  it('opens and closes the help panel with its sections in order', async () => {
    const page = await openPage();
    await page.getByRole('button', { name: 'Help' }).click();
    const panel = page.getByRole('dialog', { name: 'Help & info' });
    await panel.waitFor();
    expect(await panel.locator('h3').allTextContents()).toEqual([
      'Version', 'How to use', 'Supported inputs', 'COG vs PMTiles', 'Supported systems', 'Engines', 'Keyboard', 'Minimum hardware', 'Good to know',
    ]);
    expect(await panel.locator('.version-line').textContent()).toBe('You have v0.3.4 — the latest version.');
    expect(await panel.getByTestId('engines').textContent()).toBe('None in this browser preview: conversions are simulated.');
    await panel.locator('p').first().click();
    expect(await panel.isVisible()).toBe(true);
    await panel.getByRole('button', { name: 'Close help' }).click();
    expect(await panel.count()).toBe(0);

    await page.getByRole('button', { name: 'Help' }).click();
    await page.getByTestId('help-backdrop').click({ position: { x: 20, y: 300 } });
    expect(await panel.count()).toBe(0);
    await page.close();
  });

  it('announces a newer version, opens what is new and the download page, and dismisses', async () => {
    const page = await openPage({ manifest: { version: '0.4.0', highlights: ['Faster PMTiles', 'Tile packages'], url: 'https://example.org/dl' } });
    const notice = page.getByRole('region', { name: 'Update available' });
    await notice.waitFor();
    expect(await notice.locator('p').textContent()).toBe('Version 0.4.0 is available (you have 0.3.4).');
    await notice.getByRole('button', { name: 'What’s new' }).click();
    const panel = page.getByRole('dialog', { name: 'Help & info' });
    expect(await panel.locator('.version-line').textContent()).toBe('You have v0.3.4 — v0.4.0 is available.');
    expect(await panel.locator('.highlights li').allTextContents()).toEqual(['Faster PMTiles', 'Tile packages']);
    await panel.getByRole('button', { name: 'Download' }).click();
    await page.keyboard.press('Escape');
    expect(await panel.count()).toBe(0);
    await notice.getByRole('button', { name: 'Download' }).click();
    expect(await page.evaluate(() => (window as unknown as { __opened: string[][] }).__opened)).toEqual([
      ['https://example.org/dl', '_blank', 'noopener,noreferrer'],
      ['https://example.org/dl', '_blank', 'noopener,noreferrer'],
    ]);
    await notice.getByRole('button', { name: 'Dismiss' }).click();
    expect(await notice.count()).toBe(0);
    await page.getByRole('button', { name: 'Help' }).click();
    expect(await panel.getByRole('button', { name: 'Download' }).isVisible()).toBe(true);
    await page.close();
  });

  it.each<[string, unknown]>([
    ['a text', 'Faster PMTiles'],
    ['a list-like record', { 0: 'Faster PMTiles', length: 1 }],
    ['a number', 3],
    ['a list without texts', [{ title: 'Faster PMTiles' }, 7]],
  ])('draws no bullets when the highlights are %s', async (_, highlights) => {
    const page = await openPage({ manifest: { version: '0.4.0', highlights } });
    const notice = page.getByRole('region', { name: 'Update available' });
    await notice.getByRole('button', { name: 'What’s new' }).click();
    const panel = page.getByRole('dialog', { name: 'Help & info' });
    expect(await panel.locator('.version-line').textContent()).toBe('You have v0.3.4 — v0.4.0 is available.');
    expect(await panel.getByRole('button', { name: 'Download' }).isVisible()).toBe(true);
    const version = panel.locator('section').filter({ has: page.getByRole('heading', { name: 'Version' }) });
    expect(await version.locator('.version-line').count()).toBe(1);
    expect(await version.locator('ul, li').count()).toBe(0);
    expect(await panel.textContent()).not.toContain('Faster PMTiles');
    await page.close();
  });

  it('shows a failed check only in the help panel, and checks again on request', async () => {
    const page = await openPage({ manifestStatus: 500 });
    await page.getByRole('button', { name: 'Help' }).click();
    const line = page.getByRole('dialog').locator('.version-line');
    await expect.poll(() => line.textContent()).toBe('You have v0.3.4 — couldn’t check for updates (HTTP 500).');
    expect(await page.getByRole('region', { name: 'Update available' }).count()).toBe(0);
    await page.unroute(MANIFEST);
    await page.route(MANIFEST, (route) => route.fulfill({ status: 200, body: '{"version":"0.3.4"}' }));
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await expect.poll(() => line.textContent()).toBe('You have v0.3.4 — the latest version.');
    await page.close();
  });

  it('follows the system theme at start and toggles it', async () => {
    for (const dark of [false, true]) {
      const page = await openPage({ dark });
      const root = () => page.evaluate(() => document.documentElement.className);
      const toggle = page.getByRole('button', { name: 'Toggle theme' });
      expect(await root()).toBe(dark ? 'dark' : '');
      expect(await toggle.textContent()).toBe(dark ? '☀' : '☾');
      expect(await toggle.getAttribute('title')).toBe('Toggle light/dark');
      await toggle.click();
      expect(await root()).toBe(dark ? '' : 'dark');
      expect(await toggle.textContent()).toBe(dark ? '☾' : '☀');
      await page.close();
    }
  });
});

describe('screenshots', () => {
  it.each([
    [900, false],
    [720, false],
    [900, true],
    [720, true],
  ])('a queue of several statuses at %i px (dark %s)', async (width, dark) => {
    const page = await openPage({ dark, width, manifest: { version: '0.4.0', highlights: [] } });
    await page.getByRole('region', { name: 'Update available' }).waitFor();
    await addFiles(page, [
      { name: 'map.mbtiles', size: 40 * MB },
      { name: 'survey-scan.las', size: 120 * MB },
      { name: 'Copernicus_DSM_10_N45_00_E006_00_DEM-very-long-file-name-for-testing.tif', size: 850 * MB },
      { name: 'orthophoto_2024_cog.tif', size: 2.3 * 1024 * MB },
      { name: 'no-location nocrs.tif', size: 5 * MB },
      { name: 'city_local.zip', size: 300 * MB },
    ]);
    await card(page, 'orthophoto_2024_cog.tif').getByText('✓ Ready').waitFor();
    const dsm = 'Copernicus_DSM_10_N45_00_E006_00_DEM-very-long-file-name-for-testing.tif';
    await card(page, dsm).getByLabel('Output', { exact: true }).selectOption({ label: 'PMTiles' });
    await card(page, dsm).getByLabel('All zoom levels').uncheck();
    // The mesh waits for a later pass: keep it out of this one by removing and re-adding it.
    await card(page, 'city_local.zip').getByRole('button', { name: 'Remove' }).click();
    await page.getByRole('button', { name: 'Convert all (3)' }).click();
    await card(page, 'map.mbtiles').getByText('✓ Done').waitFor({ timeout: 5000 });
    const las = card(page, 'survey-scan.las');
    await expect.poll(async () => Number(await las.getByRole('progressbar').getAttribute('aria-valuenow'))).toBeGreaterThan(3);
    await las.getByRole('button', { name: 'Cancel' }).click();
    await las.getByText('Cancelled').waitFor();
    await addFiles(page, [
      { name: 'city_local.zip', size: 300 * MB },
      { name: 'lidar dtm 2024.tif', size: 640 * MB },
    ]);
    await card(page, 'city_local.zip').locator('.hint').waitFor();
    const bar = card(page, dsm).getByRole('progressbar');
    await expect.poll(async () => Number(await bar.getAttribute('aria-valuenow')), { timeout: 5000 }).toBeGreaterThan(20);
    const name = `window-${width}-${dark ? 'dark' : 'light'}`;
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: join(resultsDir, `${name}-top.png`) });
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.screenshot({ path: join(resultsDir, `${name}-bottom.png`) });

    // No card, control or bar is wider than the window.
    const overflow = await page.evaluate(() => {
      const w = document.documentElement.clientWidth;
      return [...document.querySelectorAll('body *')]
        .filter((el) => el.getBoundingClientRect().right > w + 0.5 && getComputedStyle(el).position !== 'fixed')
        .map((el) => `${el.tagName}.${el.className}`);
    });
    expect(overflow).toEqual([]);
    expect(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth)).toBe(true);

    await page.getByRole('button', { name: 'Convert all (2)' }).waitFor({ timeout: 20_000 });
    const dtm = card(page, 'lidar dtm 2024.tif');
    await dtm.getByLabel('Output', { exact: true }).selectOption({ label: 'PMTiles' });
    await dtm.getByLabel('All zoom levels').uncheck();
    await dtm.getByLabel('Lowest zoom level').fill('8');
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.screenshot({ path: join(resultsDir, `${name}-after.png`) });
    expect(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth)).toBe(true);
    await page.getByRole('button', { name: 'Help' }).click();
    await page.screenshot({ path: join(resultsDir, `${name}-help.png`) });
    await page.close();
  });
});

describe('batch controls in preview mode', () => {
  /** A page whose clock only moves when the test moves it. */
  async function scriptedPage(): Promise<Page> {
    const page = await ui.context.newPage();
    await page.clock.install({ time: 0 });
    await page.setViewportSize({ width: 1000, height: 900 });
    await page.route(MANIFEST, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"version":"0.3.4"}' }));
    await page.goto(ui.server.url);
    return page;
  }
  async function addAndInspect(page: Page, files: { name: string; size: number }[]) {
    await addFiles(page, files);
    await page.clock.runFor(200);
    await expect.poll(() => page.locator('.card.status-validating').count()).toBe(0);
  }
  const summary = (page: Page) => page.locator('.summary').textContent();

  it('"Apply to all" changes exactly the jobs that offer the choice and says how many', async () => {
    const page = await scriptedPage();
    await addAndInspect(page, [
      { name: 'a.tif', size: MB },
      { name: 'b.tif', size: MB },
      { name: 'map.mbtiles', size: MB },
      { name: 'scan.laz', size: MB },
      { name: 'x_cog.tif', size: MB },
      { name: 'notes.txt', size: 10 },
    ]);
    const a = card(page, 'a.tif');
    await a.getByLabel('Output', { exact: true }).selectOption({ label: 'PMTiles' });
    await a.getByRole('button', { name: 'Apply this format to all files' }).click();
    expect(await a.locator('.field .apply-result').textContent()).toBe('Applied to 1 other file');
    expect(await card(page, 'b.tif').getByLabel('Output', { exact: true }).inputValue()).toBe('pmtiles');
    expect(await card(page, 'scan.laz').getByText('Output: .3tz (3D Tiles archive)').isVisible()).toBe(true);
    expect(await card(page, 'x_cog.tif').getByText('✓ Ready').isVisible()).toBe(true);

    await a.getByLabel('All zoom levels').uncheck();
    await a.getByLabel('Highest zoom level').fill('16');
    await a.getByRole('button', { name: 'Apply this zoom range to all files' }).click();
    expect(await a.locator('.zoom .apply-result').textContent()).toBe('Applied to 2 other files');
    expect(await card(page, 'b.tif').getByLabel('Highest zoom level').inputValue()).toBe('16');
    // The MBTiles has levels up to 14 only.
    expect(await card(page, 'map.mbtiles').getByLabel('Highest zoom level').inputValue()).toBe('14');

    await a.getByLabel('Output', { exact: true }).selectOption({ label: 'COG' });
    await card(page, 'b.tif').getByLabel('Output', { exact: true }).selectOption({ label: 'COG' });
    await a.getByLabel('Output CRS').selectOption({ label: 'Web Mercator (EPSG:3857)' });
    await a.getByRole('button', { name: 'Apply this CRS choice to all files' }).click();
    expect(await card(page, 'b.tif').getByLabel('Output CRS').inputValue()).toBe('webmercator');
    expect(await summary(page)).toBe('6 files · 4 to convert · 1 ready as-is · 1 invalid');
    await page.close();
  });

  it('shows overall progress and time left within the rate’s bounds, then hides them after the run', async () => {
    const page = await scriptedPage();
    // Three equal rasters to PMTiles: 5.3 s each in the preview, 15.9 s in all.
    await addAndInspect(page, ['r1.tif', 'r2.tif', 'r3.tif'].map((name) => ({ name, size: MB })));
    for (const name of ['r1.tif', 'r2.tif', 'r3.tif']) {
      await card(page, name).getByLabel('Output', { exact: true }).selectOption({ label: 'PMTiles' });
    }
    await page.getByRole('button', { name: /^Convert all/ }).click();
    const runText = page.locator('.run-text');
    await page.clock.runFor(1000);
    expect(await runText.textContent()).toBe('1 of 3');
    // Before there is enough progress, no time left is shown anywhere.
    expect(await page.locator('.timing').textContent()).toBe('0:01');

    const total = 15.9;
    for (const t of [4, 7, 9, 12]) {
      await page.clock.runFor(t * 1000 - (await page.evaluate(() => Date.now())));
      const text = (await runText.textContent()) ?? '';
      const m = /^(\d) of 3 · (about (\d+) (s|min)|less than 5 s) left$/.exec(text);
      expect(m, text).not.toBeNull();
      const shown = m![3] === undefined ? 2.5 : Number(m![3]) * (m![4] === 'min' ? 60 : 1);
      const truth = total - t;
      expect(shown).toBeGreaterThanOrEqual(truth * 0.6 - 5);
      expect(shown).toBeLessThanOrEqual(truth * 1.5 + 5);
      expect(Number(m![1])).toBe(Math.min(3, Math.floor(t / 5.3) + 1));
      const timing = (await page.locator('.card.status-converting .timing').textContent()) ?? '';
      // A card shows its own time left once it has run long enough to measure its rate.
      if (t === 4) expect(timing).toMatch(/^0:0[34] · (about \d+ s left|less than 5 s left)$/);
      else expect(timing).toMatch(/^0:0\d( · (about \d+ s left|less than 5 s left))?$/);
    }
    await page.clock.runFor(5000);
    await expect.poll(() => page.locator('.run-progress').count()).toBe(0);
    expect(await summary(page)).toBe('3 files · 3 done');
    await page.close();
  });

  it('"Cancel all" keeps the rest queued or clears them; Retry and ✕ on failed and cancelled cards', async () => {
    const page = await scriptedPage();
    await addAndInspect(page, [
      { name: 'one.tif', size: MB },
      { name: 'two-fail.tif', size: MB },
      { name: 'three.tif', size: MB },
      { name: 'four.tif', size: MB },
      { name: 'plain.tif', size: MB },
    ]);
    await page.getByRole('button', { name: /^Convert all/ }).click();
    await page.clock.runFor(6000); // one.tif done (4.5 s), two-fail.tif fails halfway
    await expect.poll(() => card(page, 'two-fail.tif').locator('.badge').textContent()).toBe('Failed');
    expect(await card(page, 'two-fail.tif').locator('.error-line').textContent()).toMatch(/^engine failed: simulated failure/);
    // three.tif converts; cancel the pass and keep four.tif queued.
    await page.getByRole('button', { name: 'Cancel all, keep queue' }).click();
    await page.clock.runFor(100);
    await expect.poll(() => page.locator('.run-progress').count()).toBe(0);
    expect(await summary(page)).toBe('5 files · 1 to convert · 1 done · 1 failed · 1 cancelled · 1 invalid');

    // Retry brings the failed and the cancelled job back with their choices.
    await card(page, 'three.tif').getByRole('button', { name: 'Retry three.tif' }).click();
    expect(await card(page, 'three.tif').getByLabel('Output', { exact: true }).inputValue()).toBe('cog');
    await card(page, 'two-fail.tif').getByRole('button', { name: 'Remove two-fail.tif' }).click();
    expect(await card(page, 'two-fail.tif').count()).toBe(0);
    expect(await summary(page)).toBe('4 files · 2 to convert · 1 done · 1 invalid');

    await page.getByRole('button', { name: /^Convert all/ }).click();
    await page.clock.runFor(1000);
    await page.getByRole('button', { name: 'Cancel all, clear queue' }).click();
    await page.clock.runFor(100);
    await expect.poll(() => page.locator('.run-progress').count()).toBe(0);
    expect(await summary(page)).toBe('3 files · 1 done · 1 cancelled · 1 invalid');
    expect(await card(page, 'four.tif').count()).toBe(0);
    await page.close();
  });
});

describe('assigning a coordinate system in preview mode', () => {
  it('a file without one gets it through the search, and the card re-inspects with it', async () => {
    const page = await openPage();
    await addFiles(page, [{ name: 'survey_nocrs.las', size: 4 * MB }, { name: 'ortho_nocrs.tif', size: 4 * MB }]);
    const las = card(page, 'survey_nocrs.las');
    await expect.poll(() => las.locator('.error-line').textContent()).toContain('has no coordinate system');

    await las.getByRole('button', { name: 'Assign coordinate system…' }).click();
    const search = las.getByLabel('Search coordinate systems');
    await search.fill('utm 33n');
    const results = las.getByRole('list', { name: 'Coordinate systems found' }).getByRole('button');
    await expect.poll(() => results.count()).toBeGreaterThan(1);
    const first = (await results.first().textContent()) ?? '';
    expect(first).toContain('WGS 84 / UTM zone 33N');
    expect(first).toContain('EPSG:32633');
    expect(first).toContain('Between 12°E and 18°E');
    await search.fill('2056');
    await expect.poll(() => results.first().textContent()).toContain('CH1903+ / LV95');
    await search.fill('utm 33n');
    await expect.poll(() => results.first().textContent()).toContain('EPSG:32633');
    await results.first().click();

    // Inspected again with the system: convertible, placed, and marked as assigned.
    await expect.poll(() => las.locator('.meta').textContent()).toContain('WGS 84 / UTM zone 33N · near');
    expect(await las.locator('.meta').textContent()).toContain('(assigned)');
    expect(await las.getByText('Output: .3tz (3D Tiles archive)').isVisible()).toBe(true);
    expect(await las.locator('.error-line').count()).toBe(0);

    // A system in degrees cannot hold it: refused, and another can be chosen.
    await las.getByRole('button', { name: 'Change the coordinate system of survey_nocrs.las' }).click();
    await las.getByLabel('Search coordinate systems').fill('4326');
    await expect.poll(() => results.first().textContent()).toContain('EPSG:4326');
    await results.first().click();
    await expect.poll(() => las.locator('.error-line').textContent()).toContain("can't lie in WGS 84");
    expect(await las.getByRole('button', { name: 'Assign coordinate system…' }).isVisible()).toBe(true);

    // The raster next to it still has none until it is given one too; then both convert.
    const tif = card(page, 'ortho_nocrs.tif');
    await tif.getByRole('button', { name: 'Assign coordinate system…' }).click();
    await tif.getByLabel('Search coordinate systems').fill('lv95');
    const tifResults = tif.getByRole('list', { name: 'Coordinate systems found' }).getByRole('button');
    await expect.poll(() => tifResults.first().textContent()).toContain('CH1903+ / LV95');
    await tifResults.first().click();
    await expect.poll(() => tif.locator('.meta').textContent()).toContain('CH1903+ / LV95');
    expect(await tif.getByLabel('Output', { exact: true }).isVisible()).toBe(true);

    // "Apply to all": the other files without a system get the same one; the others keep theirs.
    await addFiles(page, [
      { name: 'more_nocrs.tif', size: MB },
      { name: 'last_nocrs.tif', size: MB },
    ]);
    await card(page, 'last_nocrs.tif').getByRole('button', { name: 'Assign coordinate system…' }).waitFor();
    await tif.getByRole('button', { name: 'Assign this coordinate system to all files without one' }).click();
    const said = tif.locator('.crs-apply .apply-result');
    await expect.poll(() => said.textContent()).toBe('Assigned to 2 other files');
    for (const name of ['more_nocrs.tif', 'last_nocrs.tif']) {
      await expect.poll(() => card(page, name).locator('.meta').textContent()).toContain('CH1903+ / LV95');
    }
    // The point cloud whose own choice was refused keeps it, for the user to change.
    expect(await las.locator('.meta').textContent()).not.toContain('CH1903+ / LV95');
    await tif.getByRole('button', { name: 'Assign this coordinate system to all files without one' }).click();
    await expect.poll(() => said.textContent()).toBe('No other file lacks a system');
    await page.close();
  });
});
