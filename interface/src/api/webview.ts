// Drag-and-drop onto the web view, as the shell reports it (loaded on demand as
// assets/webview.js).
import { addListener } from './bridge';

/** One drag-and-drop report of the shell; paths are given on "enter" and "drop". */
export interface DragDropEvent {
  type: 'enter' | 'over' | 'leave' | 'drop';
  paths: string[];
  position: { x: number; y: number };
}

export const DRAG_DROP_EVENT = 'ov://drag-drop';

function normalise(payload: unknown): DragDropEvent | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  const type = p.type;
  if (type !== 'enter' && type !== 'over' && type !== 'leave' && type !== 'drop') return null;
  const paths = Array.isArray(p.paths) ? p.paths.filter((x): x is string => typeof x === 'string') : [];
  const pos = (p.position && typeof p.position === 'object' ? p.position : {}) as Record<string, unknown>;
  const x = typeof pos.x === 'number' ? pos.x : 0;
  const y = typeof pos.y === 'number' ? pos.y : 0;
  return { type, paths, position: { x, y } };
}

/** Calls handler for every drag-and-drop report; answers the function that stops it. */
export function onDragDropEvent(handler: (event: DragDropEvent) => void): () => void {
  return addListener(DRAG_DROP_EVENT, (payload) => {
    const event = normalise(payload);
    if (event) handler(event);
  });
}
