// The setting of the browser tests that drive the built interface in preview mode.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll } from 'vitest';
import type { BrowserContext } from 'playwright-core';
import { distDir, launchBrowser, requireDist, serveStatic } from './harness';

export interface ServedInterface {
  /** The test server's address and the browser, there once the file's tests begin. */
  readonly server: Awaited<ReturnType<typeof serveStatic>>;
  readonly context: BrowserContext;
  /** A scratch folder for input files. */
  readonly inputDir: string;
}

/**
 * For the tests of one file: dist/ served from 127.0.0.1 and a browser in which every address
 * outside the test server is answered with an empty 204, so that nothing leaves this machine;
 * the server, the browser and the scratch folder (named from `inputPrefix`) go after the tests.
 */
export function serveInterface(inputPrefix: string): ServedInterface {
  const inputDir = mkdtempSync(join(tmpdir(), inputPrefix));
  let server: Awaited<ReturnType<typeof serveStatic>> | undefined;
  let context: BrowserContext | undefined;
  let closeBrowser: (() => Promise<void>) | undefined;
  beforeAll(async () => {
    requireDist();
    server = await serveStatic(distDir);
    ({ context, close: closeBrowser } = await launchBrowser());
    await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.fulfill({ status: 204, body: '' }));
  });
  afterAll(async () => {
    await closeBrowser?.();
    await server?.close();
    rmSync(inputDir, { recursive: true, force: true });
  });
  return {
    get server() {
      if (!server) throw new Error('the test server is not running');
      return server;
    },
    get context() {
      if (!context) throw new Error('the browser is not running');
      return context;
    },
    inputDir,
  };
}
