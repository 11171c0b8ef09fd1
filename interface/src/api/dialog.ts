// The native file dialog (loaded on demand as assets/dialog.js).
import { post, type DialogOptions } from './bridge';

/** Opens the shell's file dialog; answers the chosen paths, or null when cancelled. */
export async function open(options: DialogOptions): Promise<string[] | string | null> {
  const answer = await post({ kind: 'dialog', options });
  if (answer === null || answer === undefined) return null;
  if (typeof answer === 'string') return answer;
  if (Array.isArray(answer)) return answer.filter((p): p is string => typeof p === 'string');
  return null;
}
