#!/usr/bin/env node
// Validates 3D Tiles outputs with the 3D Tiles validator (a checker we did not write), all in
// one process: each argument is a .3tz archive (its index is checked too) or a tileset JSON file
// (external tilesets and every tile's content are followed).
//
//   node validate.mjs PATH...
//
// Prints one line per input (errors, warnings, and each error's type and message) and a summary
// line; exits 1 when any input has an error. The validator is the copy that scripts/setup.sh
// installs beside this file (tool/) from ../shared/tools/3d-tiles-validator; when it is not
// installed the check prints "SKIPPED: ..." and exits 0, or 1 when OV_REQUIRE_TILES_VALIDATOR
// is set (the test script sets it where the validator's source is present).
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const tool = join(here, 'tool');
const source = resolve(here, '..', '..', '..', 'shared', 'tools', '3d-tiles-validator');

function unavailable(why) {
  if (process.env.OV_REQUIRE_TILES_VALIDATOR) {
    console.log(`FAIL: ${why}`);
    process.exit(1);
  }
  console.log(`SKIPPED: ${why}`);
  process.exit(0);
}

const paths = process.argv.slice(2);
if (paths.length === 0) {
  console.log('usage: validate.mjs PATH...');
  process.exit(2);
}
if (!existsSync(join(tool, 'node_modules')) || !existsSync(join(tool, 'build', 'index.js'))) {
  unavailable(
    existsSync(source)
      ? `the 3D Tiles validator is not installed in ${tool} (scripts/setup.sh installs it)`
      : 'the 3D Tiles validator is not beside the project root (../shared/tools/3d-tiles-validator)',
  );
}

const { Validators } = createRequire(import.meta.url)(join(tool, 'build', 'index.js'));
// The validator logs its progress on the console; only its results are printed here.
const log = console.log;
console.log = () => {};
let withErrors = 0;
let errors = 0;
let warnings = 0;
const lines = [];
for (const path of paths) {
  let result;
  try {
    result = await Validators.validateTilesetFile(path, undefined);
  } catch (e) {
    lines.push(`${path}: the validator failed: ${e?.message ?? e}`);
    withErrors++;
    errors++;
    continue;
  }
  const issues = JSON.parse(result.serialize()).issues ?? [];
  const listed = [];
  const flatten = (list) => {
    for (const i of list) {
      if (i.severity === 'ERROR') listed.push(`  ${i.type}: ${i.message}`);
      flatten(i.causes ?? []);
    }
  };
  flatten(issues);
  lines.push(`${path}: ${result.numErrors} errors, ${result.numWarnings} warnings`);
  lines.push(...listed.slice(0, 20));
  if (result.numErrors > 0) withErrors++;
  errors += result.numErrors;
  warnings += result.numWarnings;
}
console.log = log;
for (const l of lines) console.log(l);
console.log(`Validated ${paths.length} tilesets: ${withErrors} with errors (${errors} errors, ${warnings} warnings)`);
process.exit(withErrors > 0 ? 1 : 0);
