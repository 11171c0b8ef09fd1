#!/usr/bin/python3
"""Checks a .3tz archive with readers this project did not write.

usage: check_3tz.py ARCHIVE [--expect FOLDER] [--no-tools]

- `unzip -t` tests every entry;
- Python's zipfile checks every CRC (testzip) and reads the entries;
- the "@3dtilesIndex1@" entry is checked: last, stored, 24-byte records sorted by their
  hash read as two little-endian 64-bit numbers, one per entry, each pointing at that
  entry's local header;
- with --expect, the entries must be exactly the files of FOLDER (clutter and a top-level
  old index excepted by the caller's choice of folder), byte for byte;
- the npm package 3d-tiles-tools unpacks the archive through its index into a folder whose
  files must equal the archive's entries (skipped, saying so, when it is not installed).
Exit status 0 when every check passes.
"""
import hashlib
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

INDEX = "@3dtilesIndex1@"
HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "node_modules", ".bin", "3d-tiles-tools")


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def folder_files(root):
    out = {}
    for dirpath, _dirs, files in os.walk(root):
        for f in files:
            full = os.path.join(dirpath, f)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, "rb") as fh:
                out[rel] = fh.read()
    return out


def main():
    args = sys.argv[1:]
    if not args:
        fail("no archive given")
    archive = args[0]
    expect = None
    tools = True
    i = 1
    while i < len(args):
        if args[i] == "--expect":
            expect = args[i + 1]
            i += 2
        elif args[i] == "--no-tools":
            tools = False
            i += 1
        else:
            fail("unknown argument " + args[i])

    r = subprocess.run(["unzip", "-t", "-qq", archive], capture_output=True, text=True)
    if r.returncode != 0:
        fail("unzip -t: " + (r.stdout + r.stderr).strip())
    print("ok: unzip -t")

    with zipfile.ZipFile(archive) as z:
        bad = z.testzip()
        if bad is not None:
            fail("zipfile: bad CRC in " + bad)
        infos = z.infolist()
        if not infos or infos[-1].filename != INDEX:
            fail("zipfile: the last entry is not the index")
        idx = infos[-1]
        if idx.compress_type != zipfile.ZIP_STORED:
            fail("index is not stored")
        data = z.read(idx)
        entries = infos[:-1]
        if len(data) != 24 * len(entries):
            fail("index has %d bytes for %d entries" % (len(data), len(entries)))
        by_hash = {}
        for e in entries:
            by_hash.setdefault(hashlib.md5(e.filename.encode("utf-8")).digest(), []).append(e)
        keys = []
        seen = set()
        for k in range(len(entries)):
            rec = data[24 * k: 24 * k + 24]
            h, off = rec[:16], struct.unpack("<Q", rec[16:])[0]
            keys.append(struct.unpack("<QQ", h))
            match = [e for e in by_hash.get(h, []) if e.header_offset == off]
            if not match:
                fail("index record %d points at no entry of that name" % k)
            seen.add(match[0].filename)
        if keys != sorted(keys):
            fail("index records are not sorted by their key")
        if len(seen) != len(entries):
            fail("index does not list every entry")
        print("ok: zipfile CRCs and index of %d records" % len(entries))
        contents = None
        if expect is not None or tools:
            contents = {e.filename: z.read(e) for e in entries}

    if expect is not None:
        want = folder_files(expect)
        if set(want) != set(contents):
            fail("entries differ from the folder: missing %s, extra %s"
                 % (sorted(set(want) - set(contents))[:5], sorted(set(contents) - set(want))[:5]))
        for name, b in want.items():
            if contents[name] != b:
                fail("entry %s differs from the folder's file" % name)
        print("ok: entries equal the folder")

    if tools:
        if not os.path.exists(TOOL):
            print("SKIPPED 3d-tiles-tools: not installed (npm ci in tests/tz3_check)")
            return
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            r = subprocess.run([TOOL, "convert", "-i", archive, "-o", out, "-f"],
                               capture_output=True, text=True)
            if r.returncode != 0:
                fail("3d-tiles-tools convert: " + (r.stdout + r.stderr).strip()[-2000:])
            got = folder_files(out)
            if got != contents:
                fail("3d-tiles-tools unpacked %d files that differ from the %d entries"
                     % (len(got), len(contents)))
        print("ok: 3d-tiles-tools unpacked %d files through the index" % len(got))


if __name__ == "__main__":
    main()
