import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandFailure, invoke, isCancellation, isShellPresent, listen, onDragDrop, openDialog, openUrl, OPEN_REFUSED } from './client';
import type { BridgeMessage } from './bridge';

type Answer = (m: BridgeMessage) => Promise<unknown>;

function installShell(answer: Answer) {
  const sent: BridgeMessage[] = [];
  const postMessage = vi.fn((m: BridgeMessage) => {
    sent.push(m);
    return answer(m);
  });
  (globalThis as any).window = { webkit: { messageHandlers: { ov: { postMessage } } }, open: vi.fn() };
  return { sent, postMessage };
}

beforeEach(() => {
  (globalThis as any).window = { open: vi.fn() };
});
afterEach(() => {
  delete (globalThis as any).window;
});

describe('client API over the bridge', () => {
  it('tells whether the shell is present', () => {
    expect(isShellPresent()).toBe(false);
    (globalThis as any).window = { webkit: { messageHandlers: { ov: {} } } };
    expect(isShellPresent()).toBe(false);
    installShell(async () => null);
    expect(isShellPresent()).toBe(true);
  });

  it('invokes a command with its arguments and answers its JSON', async () => {
    const { sent } = installShell(async () => ({ ok: { kind: 'geotiff' } }));
    await expect(invoke('inspect_path', { path: '/d/a.tif' })).resolves.toEqual({ kind: 'geotiff' });
    expect(sent).toEqual([{ kind: 'invoke', cmd: 'inspect_path', args: { path: '/d/a.tif' } }]);
  });

  it.each([
    ['a plain text', 'command nope not found'],
    ['an Error', new Error('command nope not found')],
    ['an object with a message', { message: 'command nope not found' }],
  ])('rejects with the failure text when the shell rejects with %s', async (_what, reason) => {
    installShell(async () => {
      throw reason;
    });
    await expect(invoke('nope')).rejects.toThrow(/^command nope not found$/);
  });

  it.each([
    [{ error: 'command nope not found', cancelled: false }, 'command nope not found', false],
    [{ error: 'cancelled', cancelled: true }, 'cancelled', true],
    // Only the member says cancelled: a failure text that says so is a failure.
    [{ error: 'cancelled', cancelled: false }, 'cancelled', false],
    [{ error: 'gdalinfo failed: cancelled.tif', cancelled: false }, 'gdalinfo failed: cancelled.tif', false],
    [{ error: 'no member says what it is' }, 'the window shell gave a command answer of the wrong shape', false],
    [{ kind: 'geotiff' }, 'the window shell gave a command answer of the wrong shape', false],
    [null, 'the window shell gave a command answer of the wrong shape', false],
  ])('reads the command answer %j as a failure with its text and whether it is a cancellation', async (answer, text, cancelled) => {
    installShell(async () => answer);
    const failure = await invoke('convert_file').then(
      () => null,
      (e: unknown) => e,
    );
    expect(failure).toBeInstanceOf(CommandFailure);
    expect((failure as CommandFailure).message).toBe(text);
    expect(isCancellation(failure)).toBe(cancelled);
  });

  it('answers null for a command that answers nothing', async () => {
    installShell(async () => ({ ok: null }));
    await expect(invoke('cancel_file', { id: 'a' })).resolves.toBeNull();
  });

  it('fails clearly without the shell', async () => {
    await expect(invoke('inspect_path', { path: 'x' })).rejects.toThrow('the window shell is not available');
  });

  it('delivers pushed events by name until unlistened', () => {
    const got: unknown[] = [];
    const other: unknown[] = [];
    const stop = listen('convert:progress', (p) => got.push(p));
    const stopOther = listen('something-else', (p) => other.push(p));
    const hook = (globalThis as any).window.__OV_EVENT__ as (n: string, p: unknown) => void;
    hook('convert:progress', { id: 'a', fraction: 0.5, stage: 'Done' });
    stop();
    hook('convert:progress', { id: 'a', fraction: 1, stage: 'Done' });
    stopOther();
    expect(got).toEqual([{ id: 'a', fraction: 0.5, stage: 'Done' }]);
    expect(other).toEqual([]);
  });

  it('sends dialog options and answers the chosen paths or null', async () => {
    const answers: unknown[] = [['/a.tif', '/b.tif'], null, '/one'];
    const { sent } = installShell(async () => answers.shift());
    const opts = { multiple: true, directory: false, filters: [{ name: 'Maps', extensions: ['tif'] }] };
    await expect(openDialog(opts)).resolves.toEqual(['/a.tif', '/b.tif']);
    await expect(openDialog({ multiple: false, directory: true, title: 'Pick' })).resolves.toBeNull();
    await expect(openDialog(opts)).resolves.toBe('/one');
    expect(sent[0]).toEqual({ kind: 'dialog', options: opts });
    expect(sent[1]).toEqual({ kind: 'dialog', options: { multiple: false, directory: true, title: 'Pick' } });
  });

  it('opens web addresses through the shell, in a detached tab without it, and nothing else', async () => {
    const { sent } = installShell(async () => null);
    await openUrl('https://example.org/x');
    expect(sent).toEqual([{ kind: 'open', url: 'https://example.org/x' }]);
    await expect(openUrl('file:///etc/passwd')).rejects.toThrow(OPEN_REFUSED);
    await expect(openUrl('javascript:alert(1)')).rejects.toThrow(OPEN_REFUSED);
    expect(sent).toHaveLength(1);

    const open = vi.fn();
    (globalThis as any).window = { open };
    await openUrl('http://example.org/');
    expect(open).toHaveBeenCalledWith('http://example.org/', '_blank', 'noopener,noreferrer');
  });

  it('reports drag-and-drop on the web view, with paths only where the shell gives them', async () => {
    installShell(async () => null);
    const events: unknown[] = [];
    const stop = await onDragDrop((e) => events.push(e));
    const hook = (globalThis as any).window.__OV_EVENT__ as (n: string, p: unknown) => void;
    hook('ov://drag-drop', { type: 'enter', paths: ['/a.tif'], position: { x: 3, y: 4 } });
    hook('ov://drag-drop', { type: 'over', paths: [], position: { x: 5, y: 6 } });
    hook('ov://drag-drop', { type: 'bogus', paths: [] });
    hook('ov://drag-drop', { type: 'drop', paths: ['/a.tif', 7] });
    stop();
    hook('ov://drag-drop', { type: 'leave', paths: [], position: { x: 0, y: 0 } });
    expect(events).toEqual([
      { type: 'enter', paths: ['/a.tif'], position: { x: 3, y: 4 } },
      { type: 'over', paths: [], position: { x: 5, y: 6 } },
      { type: 'drop', paths: ['/a.tif'], position: { x: 0, y: 0 } },
    ]);
  });
});
