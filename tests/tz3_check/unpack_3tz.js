// Reads .3tz archives with the 3d-tiles-tools package, through their "@3dtilesIndex1@" index,
// and writes every file found to a folder: node unpack_3tz.js ARCHIVE OUT_DIR [ARCHIVE OUT_DIR]...
// (one process for many archives, since loading the package takes a while).
"use strict";
const fs = require("fs");
const path = require("path");
const { TilesetSource3tz } = require("3d-tiles-tools");

async function unpack(archive, out) {
  const source = new TilesetSource3tz();
  await source.open(archive);
  let count = 0;
  for await (const key of await source.getKeys()) {
    const value = await source.getValue(key);
    if (value === undefined) throw new Error(`no value for ${key} in ${archive}`);
    const target = path.join(out, key);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, value);
    count++;
  }
  await source.close();
  return count;
}

(async () => {
  const args = process.argv.slice(2);
  for (let i = 0; i + 1 < args.length; i += 2) {
    const n = await unpack(args[i], args[i + 1]);
    console.log(`${args[i]}: ${n}`);
  }
})().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
