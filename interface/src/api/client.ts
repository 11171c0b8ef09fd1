// The thin client API over the window shell's bridge. Commands and events are always at
// hand; the dialog, opener and drag-and-drop modules are loaded on first use.
import { addListener, bridgePresent, commandOutcome, post, type DialogOptions } from './bridge';
import type { DragDropEvent } from './webview';

export type { DialogFilter, DialogOptions } from './bridge';
export type { DragDropEvent } from './webview';
export { CommandFailure, failureText, isCancellation } from './bridge';

/** Removes a listener. */
export type Unlisten = () => void;

/** True when the page runs inside the window shell. */
export function isShellPresent(): boolean {
  return bridgePresent();
}

/** Runs a back-end command; resolves with its JSON answer, rejects with a CommandFailure
 *  (the command's failure text, and whether the job was cancelled), or with an Error when the
 *  shell refused the call itself. */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return commandOutcome(await post({ kind: 'invoke', cmd, args })) as T;
}

/** Listens to the pushed event NAME (for example "convert:progress"). */
export function listen<T>(name: string, handler: (payload: T) => void): Unlisten {
  return addListener(name, (payload) => handler(payload as T));
}

/** Opens the native file dialog: the chosen paths (a list, or one path), or null. */
export async function openDialog(options: DialogOptions): Promise<string[] | string | null> {
  const { open } = await import('./dialog');
  return open(options);
}

export const OPEN_REFUSED = 'only http and https addresses can be opened';

/** True for an absolute http: or https: address. */
export function isWebAddress(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

/** Opens a web address in the user's browser: through the shell when present, otherwise in
 *  a new browsing context without a reference back to this page. Only http:/https:. */
export async function openUrl(url: string): Promise<void> {
  if (!isWebAddress(url)) throw new Error(OPEN_REFUSED);
  if (bridgePresent()) {
    const { openUrl: shellOpen } = await import('./opener');
    await shellOpen(url);
    return;
  }
  globalThis.window?.open(url, '_blank', 'noopener,noreferrer');
}

/** Listens to the shell's drag-and-drop reports on the web view. */
export async function onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
  const { onDragDropEvent } = await import('./webview');
  return onDragDropEvent(handler);
}

/** The files named on the program's command line (answered once per run; empty in a browser). */
export async function launchPaths(): Promise<string[]> {
  if (!bridgePresent()) return [];
  const answer = await post({ kind: 'launch_paths' });
  return Array.isArray(answer) ? answer.filter((p): p is string => typeof p === 'string') : [];
}

/** Opens an output of this session with the system's default application for it. */
export async function openOutput(path: string): Promise<void> {
  await post({ kind: 'open_output', path });
}

/** Shows an output of this session selected in the file manager. */
export async function showOutput(path: string): Promise<void> {
  await post({ kind: 'show_output', path });
}
