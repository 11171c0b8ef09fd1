#!/usr/bin/env node
// Validates 3D Tiles outputs with the 3D Tiles validator (a checker we did not write), all in
// one process: each argument is a .3tz archive (its index is checked too) or a tileset JSON file
// (external tilesets and every tile's content are followed).
//
//   node validate.mjs [--json] PATH...
//
// Prints one line per input (errors, warnings, and each error's type and message) and a summary
// line; exits 1 when any input has an error. With --json each input's line is instead
// {"path", "numErrors", "numWarnings", "errors": [the type of each error and of its causes]}. The validator is the copy that scripts/setup.sh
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

const json = process.argv[2] === '--json';
const paths = process.argv.slice(json ? 3 : 2);
if (paths.length === 0) {
  console.log('usage: validate.mjs [--json] PATH...');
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
    const why = `the validator failed: ${e?.message ?? e}`;
    lines.push(json ? JSON.stringify({ path, numErrors: 1, numWarnings: 0, errors: [why] }) : `${path}: ${why}`);
    withErrors++;
    errors++;
    continue;
  }
  const issues = JSON.parse(result.serialize()).issues ?? [];
  const listed = [];
  const types = [];
  const flatten = (list) => {
    for (const i of list) {
      if (i.severity === 'ERROR') {
        listed.push(`  ${i.type}: ${i.message}`);
        types.push(i.type);
      }
      flatten(i.causes ?? []);
    }
  };
  flatten(issues);
  if (json) {
    lines.push(JSON.stringify({ path, numErrors: result.numErrors, numWarnings: result.numWarnings, errors: types }));
  } else {
    lines.push(`${path}: ${result.numErrors} errors, ${result.numWarnings} warnings`);
    lines.push(...listed.slice(0, 20));
  }
  if (result.numErrors > 0) withErrors++;
  errors += result.numErrors;
  warnings += result.numWarnings;
}
console.log = log;
for (const l of lines) console.log(l);
console.log(`Validated ${paths.length} tilesets: ${withErrors} with errors (${errors} errors, ${warnings} warnings)`);
process.exit(withErrors > 0 ? 1 : 0);
