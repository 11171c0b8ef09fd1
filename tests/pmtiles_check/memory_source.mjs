// A byte-range source for the reference `pmtiles` reader over an archive held in memory.

export class MemorySource {
  constructor(bytes, path) {
    this.bytes = bytes;
    this.path = path;
  }
  getKey() {
    return this.path;
  }
  async getBytes(offset, length) {
    const end = Math.min(offset + length, this.bytes.length);
    const data = this.bytes.buffer.slice(this.bytes.byteOffset + offset, this.bytes.byteOffset + end);
    return { data };
  }
}
