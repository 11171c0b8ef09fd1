"""Orvane point-cloud engine: LAS/LAZ inspection and tiling into 3D Tiles.

    python3 ov_pointcloud.py inspect INPUT
        prints one JSON object describing INPUT (or {"error": ...} when it cannot be read)
    python3 ov_pointcloud.py convert INPUT OUTPUT_FOLDER
        writes a 3D Tiles tileset into OUTPUT_FOLDER, printing progress lines as it goes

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
    lib.ovpc_inspect.argtypes = [ctypes.c_char_p]
    lib.ovpc_inspect.restype = ctypes.c_void_p
    lib.ovpc_convert.argtypes = [ctypes.c_char_p, ctypes.c_char_p, PROGRESS, ctypes.POINTER(ctypes.c_void_p)]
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


def inspect(lib, path):
    emit(taken_text(lib, lib.ovpc_inspect(os.fsencode(path))))
    return 0


def convert(lib, source, target):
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
    status = lib.ovpc_convert(os.fsencode(source), os.fsencode(target), callback, ctypes.byref(error))
    if status != 0:
        return fail(taken_text(lib, error.value) or "tiling failed")
    return 0


def main(argv):
    # Whatever the locale says, everything printed is UTF-8: the caller reads it as such.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(encoding="utf-8", errors="replace")
    usage = "usage: ov_pointcloud.py inspect INPUT | convert INPUT OUTPUT_FOLDER"
    if len(argv) < 2:
        return fail(usage, 2)
    op = argv[1]
    if not ((op == "inspect" and len(argv) == 3) or (op == "convert" and len(argv) == 4)):
        return fail(usage, 2)
    try:
        lib = load_library()
    except OSError as e:
        return fail("cannot load the point-cloud library: %s" % e)
    if op == "inspect":
        return inspect(lib, argv[2])
    return convert(lib, argv[2], argv[3])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
