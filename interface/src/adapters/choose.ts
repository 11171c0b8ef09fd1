// The adapter of this run: native when the window shell's bridge is in the page, otherwise
// the preview. Chosen on first use and kept.
import { isShellPresent } from '../api/client';
import type { Adapter } from './adapter';
import { createNativeAdapter } from './native';
import { createPreviewAdapter } from './preview';

let chosen: Adapter | null = null;

export function getAdapter(): Adapter {
  if (!chosen) chosen = isShellPresent() ? createNativeAdapter() : createPreviewAdapter();
  return chosen;
}
