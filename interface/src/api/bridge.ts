// The page's side of the window shell's bridge: the script message handler "ov" (whose
// postMessage answers a Promise) and the window.__OV_EVENT__ hook the shell calls to push
// events into the page.

/** A message for the shell's "ov" handler. */
export type BridgeMessage =
  | { kind: 'invoke'; cmd: string; args: Record<string, unknown> }
  | { kind: 'dialog'; options: DialogOptions }
  | { kind: 'open'; url: string }
  | { kind: 'launch_paths' }
  | { kind: 'open_output'; path: string }
  | { kind: 'show_output'; path: string };

/** One filter of the native file dialog. */
export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** Options of the native file dialog. */
export interface DialogOptions {
  multiple: boolean;
  directory: boolean;
  title?: string;
  filters?: DialogFilter[];
}

interface OvHandler {
  postMessage(message: BridgeMessage): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ov?: OvHandler } };
    __OV_EVENT__?: (name: string, payload: unknown) => void;
  }
}

/** True when the page runs inside the window shell (its "ov" handler is there). */
export function bridgePresent(): boolean {
  return typeof globalThis.window?.webkit?.messageHandlers?.ov?.postMessage === 'function';
}

/** The text of a failure as the shell (or anything else) rejected it. */
export function failureText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    const m = (reason as { message: unknown }).message;
    if (typeof m === 'string') return m;
  }
  return String(reason);
}

/** A command's failure as the shell answered it: the failure text, and whether the job was
 *  cancelled (a cancellation is told by this member, never by the text). */
export class CommandFailure extends Error {
  readonly cancelled: boolean;
  constructor(message: string, cancelled: boolean) {
    super(message);
    this.name = 'CommandFailure';
    this.cancelled = cancelled;
  }
}

/** Whether a failure is a cancelled job's. */
export function isCancellation(reason: unknown): boolean {
  return reason instanceof CommandFailure && reason.cancelled;
}

/** Reads the shell's answer to a command call: `{ ok: ANSWER }` gives the answer;
 *  `{ error: TEXT, cancelled: BOOL }` throws a CommandFailure. */
export function commandOutcome(answer: unknown): unknown {
  const a = answer && typeof answer === 'object' && !Array.isArray(answer) ? (answer as Record<string, unknown>) : null;
  if (a && 'ok' in a) return a.ok ?? null;
  if (a && typeof a.error === 'string' && typeof a.cancelled === 'boolean') throw new CommandFailure(a.error, a.cancelled);
  throw new CommandFailure('the window shell gave a command answer of the wrong shape', false);
}

/** Sends one message to the shell; rejects with an Error carrying the shell's failure text. */
export async function post(message: BridgeMessage): Promise<unknown> {
  const handler = globalThis.window?.webkit?.messageHandlers?.ov;
  if (!handler || typeof handler.postMessage !== 'function') {
    throw new Error('the window shell is not available');
  }
  try {
    return await handler.postMessage(message);
  } catch (reason) {
    throw new Error(failureText(reason));
  }
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

function dispatch(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  // A copy, so that a listener may unsubscribe (itself or another) while being called.
  for (const listener of [...set]) {
    try {
      listener(payload);
    } catch (err) {
      console.error(`listener of "${name}" failed`, err);
    }
  }
}

/** Makes window.__OV_EVENT__ deliver to the listeners registered here (idempotent). */
export function installEventHook(): void {
  const w = globalThis.window;
  if (w && w.__OV_EVENT__ !== dispatch) w.__OV_EVENT__ = dispatch;
}

/** Registers a listener of the pushed event NAME; answers the function that removes it. */
export function addListener(name: string, listener: Listener): () => void {
  installEventHook();
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(listener);
  return () => {
    const current = listeners.get(name);
    if (!current) return;
    current.delete(listener);
    if (current.size === 0) listeners.delete(name);
  };
}

installEventHook();
