// Keyboard and screen-reader use of the built interface, and the contrast of its text, in
// Debian's chromium (preview mode).
import { truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { serveInterface } from './served';

const ui = serveInterface('ov-a11y-');
const { inputDir } = ui;
const MB = 1024 * 1024;

async function openPage(dark = false, latest = '0.0.1'): Promise<Page> {
  const page = await ui.context.newPage();
  await page.emulateMedia({ colorScheme: dark ? 'dark' : 'light' });
  await page.route('**/tools/tile-converter-version.json', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ version: latest, highlights: ['Faster'] }) }),
  );
  await page.goto(ui.server.url);
  return page;
}

async function addFiles(page: Page, files: [string, number][]) {
  const paths = files.map(([name, size]) => {
    const p = join(inputDir, name);
    writeFileSync(p, '');
    truncateSync(p, Math.round(size));
    return p;
  });
  await page.getByTestId('file-chooser').setInputFiles(paths);
}

const card = (page: Page, name: string): Locator => page.getByRole('listitem', { name, exact: true });
const helpPanel = (page: Page) => page.getByRole('dialog', { name: 'Help & info' });

describe('the help panel and the keyboard', () => {
  it('keeps the focus inside Help, closes on Escape and gives the focus back to its button', async () => {
    const page = await openPage();
    const helpButton = page.getByRole('button', { name: 'Help', exact: true });
    await helpButton.focus();
    await page.keyboard.press('Enter');
    await helpPanel(page).waitFor();
    const inPanel = () => page.evaluate(() => !!document.activeElement?.closest('.help-panel'));
    expect(await inPanel()).toBe(true);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Close help');
    // Forward through every control and round again: never out of the panel.
    const seen = new Set<string>();
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      expect(await inPanel()).toBe(true);
      seen.add(await page.evaluate(() => document.activeElement?.textContent ?? ''));
    }
    expect(seen.size).toBeGreaterThan(1);
    // Backwards from the first control goes to the last one.
    await page.getByRole('button', { name: 'Close help' }).focus();
    await page.keyboard.press('Shift+Tab');
    expect(await inPanel()).toBe(true);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).not.toBe('Close help');
    // Focus moved outside by other means comes back.
    await page.evaluate(() => (document.querySelector('.dropzone button') as HTMLElement).focus());
    expect(await inPanel()).toBe(true);

    await page.keyboard.press('Escape');
    await helpPanel(page).waitFor({ state: 'detached' });
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Help');
    await page.close();
  });

  it('opens Help with F1 and gives the focus back to where it was', async () => {
    const page = await openPage();
    await page.getByRole('button', { name: 'Toggle theme' }).focus();
    await page.keyboard.press('F1');
    await helpPanel(page).waitFor();
    await page.keyboard.press('Escape');
    await helpPanel(page).waitFor({ state: 'detached' });
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Toggle theme');
    await page.close();
  });

  it('says only what this build does: Linux systems, no other platform', async () => {
    const page = await openPage();
    await page.getByRole('button', { name: 'Help', exact: true }).click();
    const systems = helpPanel(page).locator('section').filter({ hasText: 'Supported systems' });
    const text = (await systems.textContent()) ?? '';
    expect(text).toContain('Linux');
    expect(text).not.toMatch(/Windows|macOS/);
    await page.close();
  });

  it('converts all with Ctrl+Enter and names each card button after its file', async () => {
    const page = await openPage();
    await addFiles(page, [['roads.mbtiles', 2 * MB]]);
    const roads = card(page, 'roads.mbtiles');
    await roads.getByText('Output: PMTiles').waitFor();
    expect(await roads.getByRole('button', { name: 'Remove roads.mbtiles', exact: true }).count()).toBe(1);
    await page.locator('body').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Control+Enter');
    await roads.getByRole('button', { name: 'Cancel roads.mbtiles', exact: true }).waitFor();
    await roads.getByText('✓ Done').waitFor({ timeout: 20_000 });
    await page.close();
  });
});

describe('the live region', () => {
  it('announces each job as it ends, politely', async () => {
    const page = await openPage();
    const region = page.getByTestId('announcer');
    expect(await region.getAttribute('aria-live')).toBe('polite');
    expect(await region.getAttribute('role')).toBe('status');
    // Every text the region takes, in order.
    await page.evaluate(() => {
      const w = window as unknown as { __said: string[] };
      w.__said = [];
      const el = document.querySelector('[data-testid="announcer"]')!;
      new MutationObserver(() => w.__said.push(el.textContent ?? '')).observe(el, { childList: true, subtree: true, characterData: true });
    });
    await addFiles(page, [
      ['lakes.mbtiles', 2 * MB],
      ['will-fail.tif', 2 * MB],
    ]);
    await card(page, 'will-fail.tif').getByRole('button', { name: /^Remove/ }).waitFor();
    await page.getByRole('button', { name: 'Convert all (2)' }).click();
    await card(page, 'will-fail.tif').getByText('Failed', { exact: true }).waitFor({ timeout: 30_000 });
    const said = await page.evaluate(() => (window as unknown as { __said: string[] }).__said);
    expect(said).toContain('lakes.mbtiles done');
    expect(said.some((s) => /^will-fail\.tif failed: engine failed: simulated failure during “.+”$/.test(s))).toBe(true);
    await page.close();
  });
});

// ---- contrast --------------------------------------------------------------------------

interface Shortfall {
  text: string;
  ratio: number;
  need: number;
  fg: string;
  bg: string;
}

/** Every visible text of the part of the page under `root` whose colour against what lies
 *  behind it falls short of WCAG AA (4.5 : 1, or 3 : 1 for large text). Colours come from the
 *  computed styles: translucent layers are composited, each stop of a gradient is measured, and
 *  text drawn with a gradient (background-clip: text) is measured stop by stop. Disabled
 *  controls are exempt, as WCAG has them. */
function shortfalls(page: Page, rootSelector: string): Promise<Shortfall[]> {
  return page.evaluate((selector) => {
    type RGBA = [number, number, number, number];
    const parseColor = (text: string): RGBA | null => {
      const m = /rgba?\(([^)]+)\)/.exec(text);
      if (m) {
        const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
        return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
      }
      const s = /color\(srgb ([^)]+)\)/.exec(text);
      if (s) {
        const p = s[1].split(/[\s/]+/).filter(Boolean).map(Number);
        return [p[0] * 255, p[1] * 255, p[2] * 255, p.length > 3 ? p[3] : 1];
      }
      return null;
    };
    const gradientStops = (image: string): RGBA[] => {
      if (!image.includes('gradient')) return [];
      const found = image.match(/rgba?\([^)]+\)|color\(srgb [^)]+\)/g) ?? [];
      return found.map(parseColor).filter((c): c is RGBA => c !== null);
    };
    const over = (top: RGBA, base: RGBA): RGBA => {
      const a = top[3];
      return [top[0] * a + base[0] * (1 - a), top[1] * a + base[1] * (1 - a), top[2] * a + base[2] * (1 - a), 1];
    };
    const lum = (c: RGBA) => {
      const f = (v: number) => {
        const x = v / 255;
        return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
    };
    const ratio = (a: RGBA, b: RGBA) => {
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const show = (c: RGBA) => `rgb(${c.slice(0, 3).map(Math.round).join(',')})`;

    /** The colours that may lie behind an element: its own and its ancestors' backgrounds. */
    const backdrops = (start: Element | null): RGBA[] => {
      const layers: RGBA[] = [];
      let bases: RGBA[] = [[255, 255, 255, 1]];
      for (let e = start; e; e = e.parentElement) {
        const cs = getComputedStyle(e);
        const clipText = cs.backgroundClip === 'text' || (cs as unknown as { webkitBackgroundClip: string }).webkitBackgroundClip === 'text';
        const stops = clipText ? [] : gradientStops(cs.backgroundImage);
        if (stops.length > 0) {
          bases = stops.map((s) => over(s, [255, 255, 255, 1]));
          break;
        }
        const bg = parseColor(cs.backgroundColor);
        if (bg && bg[3] > 0 && !clipText) {
          if (bg[3] >= 1) {
            bases = [bg];
            break;
          }
          layers.push(bg);
        }
      }
      return bases.map((b) => layers.reduceRight((acc, l) => over(l, acc), b));
    };

    const root = document.querySelector(selector);
    if (!root) throw new Error(`nothing matches ${selector}`);
    const out: Shortfall[] = [];
    const all = [root, ...root.querySelectorAll('*')];
    for (const el of all) {
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent ?? '').join('').trim();
      if (!own || !/[\p{L}\p{N}]/u.test(own)) continue;
      if (el.closest('[aria-hidden="true"], .sr-only, :disabled')) continue;
      const rect = el.getBoundingClientRect();
      const cs = getComputedStyle(el);
      if (rect.width < 2 || rect.height < 2 || cs.visibility !== 'visible') continue;
      let opacity = 1;
      for (let e: Element | null = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      const size = parseFloat(cs.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
      const need = large ? 3 : 4.5;
      const clipText = cs.backgroundClip === 'text' || (cs as unknown as { webkitBackgroundClip: string }).webkitBackgroundClip === 'text';
      const behind = backdrops(clipText ? el.parentElement : el);
      const fgs = clipText ? gradientStops(cs.backgroundImage) : [parseColor(cs.color)!];
      for (const f of fgs) {
        for (const b of behind) {
          const fg = over([f[0], f[1], f[2], f[3] * opacity], b);
          const r = ratio(fg, b);
          if (r < need) out.push({ text: own.slice(0, 60), ratio: Math.round(r * 100) / 100, need, fg: show(fg), bg: show(b) });
        }
      }
    }
    return out;
  }, rootSelector);
}

describe('contrast', () => {
  for (const dark of [false, true]) {
    it(`every text of the window, its cards and Help meets WCAG AA in the ${dark ? 'dark' : 'light'} theme`, async () => {
      const page = await openPage(dark, '9.9.9');
      expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(dark);
      // Finished cards of every kind: done, failed, cancelled.
      await addFiles(page, [
        ['done.mbtiles', 2 * MB],
        ['fail-now.tif', 2 * MB],
        ['stopped.tif', 400 * MB],
      ]);
      await card(page, 'stopped.tif').getByRole('button', { name: /^Remove/ }).waitFor();
      await page.getByRole('button', { name: 'Convert all (3)' }).click();
      await card(page, 'stopped.tif').getByRole('button', { name: 'Cancel stopped.tif' }).click({ timeout: 30_000 });
      await page.getByRole('button', { name: 'Convert all', exact: true }).waitFor({ timeout: 30_000 });
      // Cards waiting, ready as-is, invalid, with warnings and hints.
      await addFiles(page, [
        ['city.tif', 300 * MB],
        ['site-dem.tif', 2 * MB],
        ['x_cog.tif', 3 * MB],
        ['notes.txt', 10],
        ['scan.laz', 1 * MB],
      ]);
      await card(page, 'x_cog.tif').getByText('✓ Ready').waitFor();
      await card(page, 'site-dem.tif').getByLabel('Output', { exact: true }).selectOption({ label: 'PMTiles' });
      await page.getByText('is available (you have').waitFor();

      // The measure itself finds what falls short: grey on white, and white on the old, too
      // light gradient.
      await page.evaluate(() => {
        const probe = document.createElement('div');
        probe.id = 'probe';
        probe.innerHTML =
          '<p style="color:#999;background:#fff">grey probe</p>' +
          '<button class="primary" style="background:linear-gradient(120deg,#1fb863,#12a5a0 50%,#2f7de1)">gradient probe</button>';
        document.querySelector('.app')!.appendChild(probe);
      });
      const probed = (await shortfalls(page, '#probe')).map((s) => s.text);
      expect(probed).toContain('grey probe');
      expect(probed).toContain('gradient probe');
      await page.evaluate(() => document.getElementById('probe')!.remove());

      expect(await shortfalls(page, '.app')).toEqual([]);

      // A card while it converts, and the bar of the pass.
      await page.getByRole('button', { name: /^Convert all \(\d+\)$/ }).click();
      await card(page, 'city.tif').getByRole('progressbar').waitFor();
      expect(await shortfalls(page, '.app')).toEqual([]);
      await page.getByRole('button', { name: 'Cancel city.tif' }).click();

      await page.getByRole('button', { name: 'Help', exact: true }).click();
      await helpPanel(page).waitFor();
      expect(await shortfalls(page, '.help-panel')).toEqual([]);
      await page.close();
    });
  }
});
