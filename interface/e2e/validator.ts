// The 3D Tiles validator (a checker we did not write) over outputs of the browser tests, through
// the project's checker (tests/tiles_validator/validate.mjs), which skips, saying so, when the
// validator is not installed.
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { interfaceDir } from './harness';

const checker = join(interfaceDir, '..', 'tests', 'tiles_validator', 'validate.mjs');

/** The validator's report on the tilesets: `skipped` holds why it did not run, `ok` whether none has an error. */
export function validateTilesets(paths: string[]): { ok: boolean; skipped: string | null; report: string } {
  const r = spawnSync(process.execPath, [checker, ...paths], { encoding: 'utf8', timeout: 120_000 });
  const report = `${r.stdout}${r.stderr}`.trim();
  const skipped = r.status === 0 && report.startsWith('SKIPPED') ? report : null;
  return { ok: r.status === 0, skipped, report };
}
