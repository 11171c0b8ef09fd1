import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext } from 'playwright-core';
import { launchBrowser, requireDist, serveStatic, distDir } from './harness';

let server: Awaited<ReturnType<typeof serveStatic>>;
let context: BrowserContext;
let closeBrowser: () => Promise<void>;

beforeAll(async () => {
  requireDist();
  server = await serveStatic(distDir);
  ({ context, close: closeBrowser } = await launchBrowser());
});
afterAll(async () => {
  await closeBrowser?.();
  await server?.close();
});

describe('the built interface in a browser', () => {
  it('loads with the product title', async () => {
    const page = await context.newPage();
    await page.goto(server.url);
    expect(await page.title()).toBe('Orvane Tile Converter');
    await page.close();
  });
});
