// Decodes a LAZ file with laz-perf (WebAssembly) and writes every point record's raw bytes,
// one after another, exactly as an uncompressed LAS file would hold them.
//
//   node decode.mjs INPUT.laz OUTPUT.bin
//
// Prints one JSON line: {"points": N, "recordLength": L, "pointFormat": F}.
// Exits non-zero with one reason line on standard error when the file cannot be decoded.
import { readFileSync, openSync, writeSync, closeSync } from 'node:fs';
import { createLazPerf } from 'laz-perf';

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: node decode.mjs INPUT.laz OUTPUT.bin');
  process.exit(2);
}

try {
  const data = readFileSync(input);
  const lp = await createLazPerf();
  const filePtr = lp._malloc(data.length);
  lp.HEAPU8.set(data, filePtr);
  const laszip = new lp.LASZip();
  laszip.open(filePtr, data.length);
  const count = laszip.getCount();
  const len = laszip.getPointLength();
  const fmt = laszip.getPointFormat();
  const pointPtr = lp._malloc(len);
  const fd = openSync(output, 'w');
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
  closeSync(fd);
  laszip.delete();
  lp._free(pointPtr);
  lp._free(filePtr);
  console.log(JSON.stringify({ points: count, recordLength: len, pointFormat: fmt }));
} catch (e) {
  console.error(`laz-perf could not decode ${input}: ${e && e.message ? e.message : e}`);
  process.exit(1);
}
