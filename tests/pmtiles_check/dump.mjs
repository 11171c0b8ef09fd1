// Reads a PMTiles archive with the reference `pmtiles` reader and prints, as one JSON
// document on standard output: the header, the metadata, the number of leaf directories, and
// for every addressed tile its z/x/y with the SHA-256 of the stored bytes (raw) and of the
// bytes the reader's getZxy answers (decoded by the archive's tile compression).
//   node dump.mjs ARCHIVE.pmtiles
import { open, readFile, stat } from "node:fs/promises";
import { createHash } from "node:crypto";
import { PMTiles, tileIdToZxy } from "pmtiles";
import { MemorySource } from "./memory_source.mjs";

// The reader asks for byte ranges; archives up to this size are served from memory (much
// faster than one asynchronous file read per range), larger ones from the file.
const IN_MEMORY_LIMIT = 512 * 1024 * 1024;

class NodeFileSource {
  constructor(handle, path) {
    this.handle = handle;
    this.path = path;
  }
  getKey() {
    return this.path;
  }
  async getBytes(offset, length) {
    const buf = Buffer.alloc(length);
    let done = 0;
    while (done < length) {
      const { bytesRead } = await this.handle.read(buf, done, length - done, offset + done);
      if (bytesRead === 0) break;
      done += bytesRead;
    }
    const data = buf.buffer.slice(buf.byteOffset, buf.byteOffset + done);
    return { data };
  }
}

const sha256 = (bytes) => createHash("sha256").update(new Uint8Array(bytes)).digest("hex");

async function main() {
  const path = process.argv[2];
  const size = (await stat(path)).size;
  const handle = size > IN_MEMORY_LIMIT ? await open(path, "r") : null;
  try {
    const source = handle ? new NodeFileSource(handle, path) : new MemorySource(await readFile(path), path);
    const archive = new PMTiles(source);
    const header = await archive.getHeader();
    const metadata = await archive.getMetadata();

    // Every tile entry, through the reader's own directory decoding (root, then leaves).
    const entries = [];
    let leaves = 0;
    const walk = async (offset, length, depth) => {
      if (depth > 3) throw new Error("directory depth exceeds 3");
      const dir = await archive.cache.getDirectory(source, offset, length, header);
      for (const e of dir) {
        if (e.runLength === 0) {
          leaves += 1;
          await walk(header.leafDirectoryOffset + e.offset, e.length, depth + 1);
        } else {
          entries.push(e);
        }
      }
    };
    await walk(header.rootDirectoryOffset, header.rootDirectoryLength, 0);

    const tiles = [];
    let lastId = -1;
    for (const e of entries) {
      if (e.tileId <= lastId) throw new Error(`tile ids not ascending at ${e.tileId}`);
      const raw = await source.getBytes(header.tileDataOffset + e.offset, e.length);
      const rawHash = sha256(raw.data);
      for (let id = e.tileId; id < e.tileId + e.runLength; id++) {
        const [z, x, y] = tileIdToZxy(id);
        const got = await archive.getZxy(z, x, y);
        if (!got) throw new Error(`getZxy found no tile ${z}/${x}/${y}`);
        tiles.push([z, x, y, rawHash, sha256(got.data)]);
      }
      lastId = e.tileId + e.runLength - 1;
    }
    process.stdout.write(JSON.stringify({ header, metadata, leaves, entries: entries.length, tiles }));
  } finally {
    if (handle) await handle.close();
  }
}

main().catch((err) => {
  process.stderr.write(`pmtiles check error: ${err && err.message ? err.message : err}\n`);
  process.exit(1);
});
