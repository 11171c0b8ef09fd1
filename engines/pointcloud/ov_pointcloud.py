"""Orvane point-cloud engine: LAS/LAZ inspection and tiling into 3D Tiles.

    python3 ov_pointcloud.py inspect INPUT [--crs DEFINITION]
        prints one JSON object describing INPUT (or {"error": ...} when it cannot be read)
    python3 ov_pointcloud.py convert INPUT OUTPUT_FOLDER [--crs DEFINITION] [--threads N] [--archive PATH]
        writes a 3D Tiles tileset into OUTPUT_FOLDER, printing progress lines as it goes

--crs takes a coordinate system PROJ reads (EPSG:32633, WKT, PROJJSON) that stands for what
the file says (or does not say); the file itself is never changed. --threads N tiles on N
threads (default: every core); the tileset is the same for any N. --archive PATH writes the
tileset into the .3tz archive PATH (created or replaced; point tiles stored, JSON deflated, the
index last) instead, and OUTPUT_FOLDER only holds the scratch files while the tiling runs.

The work is done by libov_pointcloud.so, which lies beside this script. Only the standard
library is used here. Failures exit with a non-zero status and one reason line on stderr.
"""

import ctypes
import os
import sys

PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint64)


def fail(reason, status=1):
    sys.stderr.write(" ".join(str(reason).split()) + "\n")
    sys.stderr.flush()
    return status


def load_library():
    here = os.path.dirname(os.path.abspath(__file__))
    lib = ctypes.CDLL(os.path.join(here, "libov_pointcloud.so"))
    lib.ovpc_inspect.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.ovpc_inspect.restype = ctypes.c_void_p
    lib.ovpc_convert.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint,
                                 PROGRESS, ctypes.POINTER(ctypes.c_void_p)]
    lib.ovpc_convert.restype = ctypes.c_int
    lib.ovpc_free.argtypes = [ctypes.c_void_p]
    lib.ovpc_free.restype = None
    return lib


def taken_text(lib, pointer):
    if not pointer:
        return ""
    try:
        return ctypes.string_at(pointer).decode("utf-8", "replace")
    finally:
        lib.ovpc_free(pointer)


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def crs_bytes(crs):
    return crs.encode("utf-8") if crs else None


def inspect(lib, path, crs):
    emit(taken_text(lib, lib.ovpc_inspect(os.fsencode(path), crs_bytes(crs))))
    return 0


def convert(lib, source, target, crs, threads, archive):
    def on_progress(kind, text, a, b):
        name = text.decode("utf-8", "replace") if text else ""
        if kind == 0:
            emit("- points to process: %d" % a)
        elif kind == 1:
            emit("Submit next portion (%s, (%d, %d))" % (name, a, b))
        elif kind == 2:
            emit("Writing 3dtiles" if name == "writing" else "Merging tilesets")
        elif name:
            emit(name)

    callback = PROGRESS(on_progress)
    error = ctypes.c_void_p()
    status = lib.ovpc_convert(os.fsencode(source), os.fsencode(target),
                              os.fsencode(archive) if archive else None, crs_bytes(crs), threads, callback,
                              ctypes.byref(error))
    if status != 0:
        return fail(taken_text(lib, error.value) or "tiling failed")
    return 0


def main(argv):
    # Whatever the locale says, everything printed is UTF-8: the caller reads it as such.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(encoding="utf-8", errors="replace")
    usage = ("usage: ov_pointcloud.py inspect INPUT [--crs DEFINITION] | "
             "convert INPUT OUTPUT_FOLDER [--crs DEFINITION] [--threads N] [--archive PATH]")
    if len(argv) < 2:
        return fail(usage, 2)
    op, rest = argv[1], argv[2:]
    positional, crs, threads, archive = [], None, 0, None
    i = 0
    while i < len(rest):
        if rest[i] == "--crs" and i + 1 < len(rest):
            crs = rest[i + 1]
            i += 2
        elif rest[i] == "--archive" and op == "convert" and i + 1 < len(rest):
            archive = rest[i + 1]
            i += 2
        elif rest[i] == "--threads" and op == "convert" and i + 1 < len(rest) and rest[i + 1].isdigit():
            threads = min(int(rest[i + 1]), 4096)
            i += 2
        else:
            positional.append(rest[i])
            i += 1
    if not ((op == "inspect" and len(positional) == 1) or (op == "convert" and len(positional) == 2)):
        return fail(usage, 2)
    try:
        lib = load_library()
    except OSError as e:
        return fail("cannot load the point-cloud library: %s" % e)
    if op == "inspect":
        return inspect(lib, positional[0], crs)
    return convert(lib, positional[0], positional[1], crs, threads, archive)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
