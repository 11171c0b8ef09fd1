#!/usr/bin/python3
"""Checks a .3tz archive with readers this project did not write.

usage: check_3tz.py [--no-tools] ARCHIVE[=FOLDER]...

- `unzip -t` tests every entry;
- Python's zipfile checks every CRC (testzip) and reads the entries;
- the "@3dtilesIndex1@" entry is checked: last, stored, 24-byte records sorted by their
  hash read as two little-endian 64-bit numbers, one per entry, each pointing at that
  entry's local header;
- with =FOLDER, the entries must be exactly the files of FOLDER, byte for byte;
- the npm package 3d-tiles-tools reads every file through the archive's index (one process
  for all archives), and what it reads must equal the archive's entries (skipped, saying so,
  when the package is not installed).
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


def check_one(archive, expect, tools):
    """The checks of Python and unzip; answers the entries' contents for 3d-tiles-tools."""
    r = subprocess.run(["unzip", "-t", "-qq", archive], capture_output=True, text=True)
    if r.returncode != 0:
        fail(archive + ": unzip -t: " + (r.stdout + r.stderr).strip())

    with zipfile.ZipFile(archive) as z:
        bad = z.testzip()
        if bad is not None:
            fail(archive + ": zipfile: bad CRC in " + bad)
        infos = z.infolist()
        if not infos or infos[-1].filename != INDEX:
            fail(archive + ": the last entry is not the index")
        idx = infos[-1]
        if idx.compress_type != zipfile.ZIP_STORED:
            fail(archive + ": index is not stored")
        data = z.read(idx)
        entries = infos[:-1]
        if len(data) != 24 * len(entries):
            fail(archive + ": index has %d bytes for %d entries" % (len(data), len(entries)))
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
                fail(archive + ": index record %d points at no entry of that name" % k)
            seen.add(match[0].filename)
        if keys != sorted(keys):
            fail(archive + ": index records are not sorted by their key")
        if len(seen) != len(entries):
            fail(archive + ": index does not list every entry")
        contents = None
        if expect is not None or tools:
            contents = {e.filename: z.read(e) for e in entries}
    print("ok: %s: unzip -t, zipfile CRCs, index of %d records" % (archive, len(entries)))

    if expect is not None:
        want = folder_files(expect)
        if set(want) != set(contents):
            fail("%s: entries differ from the folder: missing %s, extra %s"
                 % (archive, sorted(set(want) - set(contents))[:5], sorted(set(contents) - set(want))[:5]))
        for name, b in want.items():
            if contents[name] != b:
                fail("%s: entry %s differs from the folder's file" % (archive, name))
        print("ok: %s: entries equal the folder" % archive)
    return contents


def main():
    tools = True
    jobs = []
    for a in sys.argv[1:]:
        if a == "--no-tools":
            tools = False
        elif "=" in a:
            archive, expect = a.split("=", 1)
            jobs.append((archive, expect))
        else:
            jobs.append((a, None))
    if not jobs:
        fail("no archive given")
    contents = [check_one(archive, expect, tools) for archive, expect in jobs]
    if not tools:
        return
    if not os.path.exists(TOOL):
        print("SKIPPED 3d-tiles-tools: not installed (npm ci in tests/tz3_check)")
        return
    with tempfile.TemporaryDirectory() as tmp:
        args = []
        for k, (archive, _) in enumerate(jobs):
            args += [archive, os.path.join(tmp, str(k))]
        r = subprocess.run(["node", os.path.join(HERE, "unpack_3tz.js")] + args,
                           capture_output=True, text=True, cwd=HERE)
        if r.returncode != 0:
            fail("3d-tiles-tools: " + (r.stdout + r.stderr).strip()[-2000:])
        for k, (archive, _) in enumerate(jobs):
            out = os.path.join(tmp, str(k))
            got = folder_files(out) if os.path.isdir(out) else {}
            if got != contents[k]:
                fail("%s: 3d-tiles-tools read %d files that differ from the %d entries"
                     % (archive, len(got), len(contents[k])))
            print("ok: %s: 3d-tiles-tools read %d files through the index" % (archive, len(got)))


if __name__ == "__main__":
    main()
