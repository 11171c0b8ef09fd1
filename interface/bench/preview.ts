// Preview benchmark: opening the preview of a 1 GB PMTiles archive and of a 1 GB .3tz reads
// only what the first picture needs. Both files are written by make_big_outputs.py, served by
// the program's own output service (ov_output_server) and opened from a done card of the built
// interface in Debian's chromium (WebGL through SwiftShader).
//   npm run bench:preview     (needs `npm run build` and the C++ build)
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { distDir, interfaceDir, launchBrowser, requireDist, serveStatic } from '../e2e/harness';
import { dropPaths, missingTools, routeOutputs, serveOutputs } from '../e2e/previews';

const missing = missingTools();
if (missing) throw new Error(missing);
requireDist();
const work = mkdtempSync(join(tmpdir(), 'ov-bench-preview-'));
try {
  const made = spawnSync('/usr/bin/python3', [join(interfaceDir, 'bench', 'make_big_outputs.py'), work], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(made.stderr);
  const files = JSON.parse(made.stdout.trim()) as { pmtiles: string; tz3: string };
  const served = await serveOutputs([files.pmtiles, files.tz3]);
  const server = await serveStatic(distDir);
  const { context, close } = await launchBrowser({ webgl: true });
  try {
    await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.fulfill({ status: 204, body: '' }));
    const cases = [
      { label: '1 GB PMTiles (raster, zoom 0-8, 87,381 tiles)', input: '/bench/big.mbtiles', kind: 'mbtiles', format: 'pmtiles', output: files.pmtiles, selector: '[data-testid="preview-map"]' },
      { label: '1 GB .3tz (point cloud, 5,461 tiles in 7 levels)', input: '/bench/big', kind: 'tileset', format: '3tz', output: files.tz3, selector: '[data-testid="preview-3d"]' },
    ];
    for (const c of cases) {
      const answer = {
        kind: c.kind, validation: { code: 'ok', message: '' }, nativeMaxZoom: null, minZoomFloor: 0, epsg: 3857, crsName: 'Web Mercator',
        outputs: [c.format], sizeBytes: statSync(c.output).size, dataRaster: false, bandSummary: '', detail: '', note: '', footprint: null,
      };
      const result = { outputPath: c.output, outputBytes: statSync(c.output).size, outputHandle: served.handles[c.output] };
      const page = await context.newPage();
      await page.setViewportSize({ width: 900, height: 740 });
      await page.addInitScript(
        ([a, r]) => {
          (window as any).webkit = { messageHandlers: { ov: { postMessage: (m: any) => {
            if (m.kind === 'launch_paths') return Promise.resolve([]);
            if (m.cmd === 'inspect_path') return Promise.resolve({ ok: a });
            if (m.cmd === 'convert_file') return Promise.resolve({ ok: r });
            return Promise.resolve({ ok: null });
          } } } };
        },
        [answer, result] as const,
      );
      await routeOutputs(page, served);
      await page.goto(server.url);
      await dropPaths(page, [c.input]);
      const name = c.input.split('/').pop()!;
      await page.getByRole('button', { name: /^Convert all/ }).click();
      const preview = page.getByRole('button', { name: `Preview ${name}` });
      await preview.waitFor();
      // The viewer's code is loaded once before the measured opening, as after a first preview.
      await preview.click();
      await page.waitForSelector(`${c.selector}[data-state="ready"]`, { timeout: 120_000, state: 'attached' });
      await page.keyboard.press('Escape');
      await page.getByRole('dialog').waitFor({ state: 'detached' });

      await served.reset();
      const t0 = Date.now();
      await preview.click();
      await page.waitForSelector(`${c.selector}[data-state="ready"]`, { timeout: 120_000, state: 'attached' });
      const ms = Date.now() - t0;
      const stats = await served.stats();
      const size = statSync(c.output).size;
      console.log(`${c.label}: first picture in ${ms} ms; read ${(stats.bodyBytes / 2 ** 20).toFixed(2)} MiB of ` +
        `${(size / 2 ** 20).toFixed(0)} MiB (${((100 * stats.bodyBytes) / size).toFixed(3)} %) in ${stats.requests} requests`);
      await page.close();
    }
  } finally {
    await close();
    await server.close();
    served.stop();
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
