// Writes every tile of one zoom level of a PMTiles archive, as the reference `pmtiles` reader
// answers it, into a folder as Z-X-Y files, and prints the header as JSON.
//   node tiles.mjs ARCHIVE.pmtiles ZOOM FOLDER
import { readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { PMTiles } from "pmtiles";
import { MemorySource } from "./memory_source.mjs";

const [path, zoomText, folder] = process.argv.slice(2);
const zoom = Number(zoomText);
const archive = new PMTiles(new MemorySource(await readFile(path), path));
const header = await archive.getHeader();
const n = 2 ** zoom;
const tx = (l) => Math.floor(((l + 180) / 360) * n);
const ty = (lat) => Math.floor(((1 - Math.log(Math.tan((lat * Math.PI) / 180) + 1 / Math.cos((lat * Math.PI) / 180)) / Math.PI) / 2) * n);
let count = 0;
for (let x = Math.max(0, tx(header.minLon)); x <= Math.min(n - 1, tx(header.maxLon)); x++) {
  for (let y = Math.max(0, ty(header.maxLat)); y <= Math.min(n - 1, ty(header.minLat)); y++) {
    const t = await archive.getZxy(zoom, x, y);
    if (!t) continue;
    await writeFile(join(folder, `${zoom}-${x}-${y}`), new Uint8Array(t.data));
    count++;
  }
}
process.stdout.write(JSON.stringify({ header, count }));
