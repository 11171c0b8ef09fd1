import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { checkForUpdates, readManifest, NO_VERSION } from './update';

// A local manifest server: each path answers in its own way.
type Route = (req: IncomingMessage, res: ServerResponse) => void;
const json = (body: unknown, status = 200): Route => (_q, r) => {
  r.writeHead(status, { 'content-type': 'application/json' });
  r.end(typeof body === 'string' ? body : JSON.stringify(body));
};
const routes: Record<string, Route> = {
  '/newer': json({ version: '0.3.10', highlights: ['Faster PMTiles', 'Dark theme'], url: 'https://example.org/get' }),
  '/same': json({ version: '0.3.4' }),
  '/older': json({ version: '0.3' }),
  '/beta': json({ version: '0.3.4-beta', url: 'https://example.org/x' }),
  '/nourl': json({ version: '1.0.0', highlights: 'not a list' }),
  '/badurl': json({ version: '1.0.0', url: 'javascript:alert(1)' }),
  '/fileurl': json({ version: '1.0.0', url: 'file:///etc/passwd' }),
  '/numeric': json({ version: 1.2 }),
  '/array': json(['0.4.0']),
  '/badjson': json('{"version": "0.4.'),
  '/missing': json({ error: 'nope' }, 404),
  '/server-error': json('oops', 503),
  '/slow': () => {
    // never answers
  },
  '/headers': (q, r) => json({ version: '0.3.4', method: q.method, cache: q.headers['cache-control'] ?? null })(q, r),
};
const requests: { path: string; cacheControl: string | undefined }[] = [];
const server = createServer((req, res) => {
  requests.push({ path: req.url ?? '', cacheControl: req.headers['cache-control'] });
  (routes[req.url ?? ''] ?? json({}, 500))(req, res);
});
let base = '';
beforeAll(async () => {
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const a = server.address();
  base = `http://127.0.0.1:${typeof a === 'object' && a ? a.port : 0}`;
});
afterAll(async () => {
  server.closeAllConnections();
  await new Promise((ok) => server.close(ok));
});

const DOWNLOAD = 'https://orvane.example/download';
const check = (path: string, timeoutMs?: number) =>
  checkForUpdates({ manifestUrl: base + path, downloadPage: DOWNLOAD, currentVersion: '0.3.4', timeoutMs });

describe('update check', () => {
  it('announces a newer version with its highlights and page', async () => {
    await expect(check('/newer')).resolves.toEqual({
      state: 'available',
      manifest: { version: '0.3.10', highlights: ['Faster PMTiles', 'Dark theme'], url: 'https://example.org/get' },
    });
  });

  it.each(['/same', '/older', '/beta'])('is current for %s', async (path) => {
    await expect(check(path)).resolves.toEqual({ state: 'current' });
  });

  it('falls back to the download page without a url, or with one that is not a web page', async () => {
    for (const path of ['/nourl', '/badurl', '/fileurl']) {
      const r = await check(path);
      expect(r).toEqual({ state: 'available', manifest: { version: '1.0.0', highlights: [], url: DOWNLOAD } });
    }
  });

  it.each([
    ['/missing', 'HTTP 404'],
    ['/server-error', 'HTTP 503'],
    ['/numeric', NO_VERSION],
    ['/array', NO_VERSION],
  ])('fails for %s with "%s"', async (path, message) => {
    await expect(check(path)).resolves.toEqual({ state: 'error', message });
  });

  it('fails with the parser message for a body that is not JSON', async () => {
    const r = await check('/badjson');
    expect(r.state).toBe('error');
    expect(r.state === 'error' && r.message.length > 0 && r.message !== NO_VERSION).toBe(true);
  });

  it('fails on a network error', async () => {
    const r = await checkForUpdates({ manifestUrl: 'http://127.0.0.1:1/none.json', timeoutMs: 5000 });
    expect(r.state).toBe('error');
  });

  it('gives up on a server that does not answer in time', async () => {
    const started = Date.now();
    const r = await check('/slow', 300);
    expect(r).toEqual({ state: 'error', message: 'no answer within 0.3 seconds' });
    expect(Date.now() - started).toBeLessThan(3000);
  });

  it('sends a GET that bypasses caches', async () => {
    requests.length = 0;
    await check('/headers');
    expect(requests).toEqual([{ path: '/headers', cacheControl: 'no-cache' }]);
  });

  it('waits 8 seconds by default, and clears its timer when the answer comes earlier', async () => {
    vi.useFakeTimers();
    try {
      const hanging = ((_url: string, init?: RequestInit) =>
        new Promise((_ok, fail) => init?.signal?.addEventListener('abort', () => fail(new Error('aborted'))))) as typeof fetch;
      let outcome: unknown = null;
      const p = checkForUpdates({ fetch: hanging }).then((r) => (outcome = r));
      await vi.advanceTimersByTimeAsync(7999);
      expect(outcome).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      await p;
      expect(outcome).toEqual({ state: 'error', message: 'no answer within 8 seconds' });

      const quick = (async (_url: string, init?: RequestInit) => {
        expect(init).toMatchObject({ method: 'GET', cache: 'no-store' });
        return new Response(JSON.stringify({ version: '0.3.4' }));
      }) as typeof fetch;
      await expect(checkForUpdates({ fetch: quick })).resolves.toEqual({ state: 'current' });
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it('reads manifests', () => {
    expect(readManifest({ version: '2', highlights: ['a', 3, 'b'] }, DOWNLOAD)).toEqual({ version: '2', highlights: ['a', 'b'], url: DOWNLOAD });
    expect(() => readManifest(null)).toThrow(NO_VERSION);
    expect(() => readManifest({ version: null })).toThrow(NO_VERSION);
  });
});
