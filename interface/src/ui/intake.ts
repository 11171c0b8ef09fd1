// Turning paths from the window shell (drops and dialogs) into inputs for the store.
import { lastComponent } from '../core/paths';
import { ACCEPTED_EXTENSIONS, type Input } from '../core/types';

const TILESET_JSON = 'tileset.json';

function accepted(name: string): boolean {
  const dot = name.lastIndexOf('.');
  if (dot < 0) return true; // a folder
  return (ACCEPTED_EXTENSIONS as readonly string[]).includes(name.slice(dot + 1).toLowerCase());
}

/** Inputs for the given paths: a tileset.json stands for its folder; unless keepAll, only
 *  folders (names without a dot) and accepted extensions are kept. */
export function intakePaths(paths: readonly string[], keepAll: boolean): Input[] {
  const inputs: Input[] = [];
  for (const raw of paths) {
    let path = raw;
    if (lastComponent(path).toLowerCase() === TILESET_JSON) path = path.slice(0, -(TILESET_JSON.length + 1));
    const name = lastComponent(path);
    if (!name) continue;
    if (!keepAll && !accepted(name)) continue;
    inputs.push({ name, path, sizeBytes: 0 });
  }
  return inputs;
}

/** The dialog's answer (a list, one path or nothing) as a list. */
export function answerPaths(answer: string[] | string | null | undefined): string[] {
  if (!answer) return [];
  return Array.isArray(answer) ? answer : [answer];
}

/** Inputs for files the browser gives (drops and the file chooser); no filter applies. */
export function browserInputs(files: Iterable<File>): Input[] {
  return [...files].map((file) => {
    const path = (file as File & { path?: unknown }).path;
    return { name: file.name, path: typeof path === 'string' ? path : '', sizeBytes: file.size, file };
  });
}
