// Decodes LAZ files with laz-perf (WebAssembly), a decoder we did not write, and writes every
// point record's raw bytes, one after another, exactly as an uncompressed LAS file would hold
// them, so that our own decoder's output can be compared byte for byte.
//
//   node decode.mjs INPUT.laz OUTPUT.bin [INPUT2.laz OUTPUT2.bin ...]
//
// Prints one JSON line per input, in order:
//   {"input": "...", "points": N, "recordLength": L, "pointFormat": F}
// or, when laz-perf cannot decode that input (its output file is then removed):
//   {"input": "...", "error": "reason"}
// Exits 2 on a usage error, 0 otherwise.
import { readFileSync, openSync, writeSync, closeSync, rmSync } from 'node:fs';
import { createLazPerf } from 'laz-perf';

// Every module instance registers process-wide handlers; one instance per file is intended.
process.setMaxListeners(0);

const args = process.argv.slice(2);
if (args.length === 0 || args.length % 2 !== 0) {
  console.error('usage: node decode.mjs INPUT.laz OUTPUT.bin [INPUT2.laz OUTPUT2.bin ...]');
  process.exit(2);
}

async function decode(input, output) {
  // A fresh module per file: a failed decode can leave the WebAssembly state unusable.
  const lp = await createLazPerf();
  const data = readFileSync(input);
  const filePtr = lp._malloc(data.length);
  lp.HEAPU8.set(data, filePtr);
  const laszip = new lp.LASZip();
  let fd = -1;
  try {
    laszip.open(filePtr, data.length);
    const count = laszip.getCount();
    const len = laszip.getPointLength();
    const fmt = laszip.getPointFormat();
    const pointPtr = lp._malloc(len);
    fd = openSync(output, 'w');
    const batch = Buffer.alloc(len * 4096);
    let used = 0;
    for (let i = 0; i < count; i++) {
      laszip.getPoint(pointPtr);
      batch.set(lp.HEAPU8.subarray(pointPtr, pointPtr + len), used);
      used += len;
      if (used === batch.length) {
        writeSync(fd, batch, 0, used);
        used = 0;
      }
    }
    if (used) writeSync(fd, batch, 0, used);
    lp._free(pointPtr);
    return { input, points: count, recordLength: len, pointFormat: fmt };
  } finally {
    if (fd >= 0) closeSync(fd);
    try {
      laszip.delete();
      lp._free(filePtr);
    } catch {
      // the module may be unusable after a failure; it is dropped anyway
    }
  }
}

for (let i = 0; i < args.length; i += 2) {
  const [input, output] = [args[i], args[i + 1]];
  try {
    console.log(JSON.stringify(await decode(input, output)));
  } catch (e) {
    rmSync(output, { force: true });
    const reason = String(e && e.message ? e.message : e).split('\n')[0];
    console.log(JSON.stringify({ input, error: reason }));
  }
}
