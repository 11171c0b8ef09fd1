// Text helpers for paths that may use "/" or "\" as separator.

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
}

/** The text after the last "/" or "\" (the whole text when there is neither). */
export function lastComponent(path: string): string {
  return path.slice(lastSeparator(path) + 1);
}

/** The folder of a path: the text before its last separator; empty without one. */
export function folderOf(path: string): string {
  const i = lastSeparator(path);
  return i < 0 ? '' : path.slice(0, i);
}

/** The last non-empty component of a folder path (for showing the output folder). */
export function folderName(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p.length > 0);
  return parts.length > 0 ? parts[parts.length - 1] : path;
}
