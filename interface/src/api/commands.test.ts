import { afterEach, describe, expect, it } from 'vitest';
import { call } from './commands';

/** A window shell that answers every command with `answer`. */
function shellAnswering(answer: unknown) {
  (globalThis as any).window = { webkit: { messageHandlers: { ov: { postMessage: () => Promise.resolve({ ok: answer }) } } } };
}

describe('typed commands', () => {
  afterEach(() => delete (globalThis as any).window);

  const req = { id: 'a', inputPath: '/a.tif', kind: 'geotiff', outputFormat: 'cog', outputDir: '/', reproject: false } as any;
  it.each([
    ['inspect_path', { path: '/a' }, { kind: 'geotiff', validation: { code: 'ok', message: '' } }, { kind: 'geotiff' }],
    ['convert_file', { req }, { outputPath: '/a_cog.tif', outputBytes: 10 }, { outputPath: '/a_cog.tif', outputBytes: '10' }],
    ['cancel_file', { id: 'a' }, null, { cancelled: true }],
    ['plan_outputs', { reqs: [req] }, [{ outputName: 'a_cog.tif', outputPath: '/a_cog.tif', exists: false, renamed: false }], [{ outputName: 3 }]],
    ['engine_versions', {}, { gdal: '3.6.2', pmtiles: null, python: '3.11.2' }, { gdal: 3 }],
    ['overview_image', { handle: 'h' }, { png: 'iVBORw0K', bounds: [-117.6, 33.9, -117.5, 34] }, { png: 'x', bounds: [0, 0, 1] }],
  ] as const)('%s: the promised shape passes, another is refused', async (cmd, args, good, bad) => {
    shellAnswering(good);
    await expect(call(cmd, args as never)).resolves.toEqual(good);
    shellAnswering(bad);
    await expect(call(cmd, args as never)).rejects.toThrow(`${cmd} gave an answer of the wrong shape`);
  });
});
