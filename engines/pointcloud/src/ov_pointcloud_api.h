#pragma once
/// The C interface that ov_pointcloud.py loads with ctypes.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Progress events of a conversion: kind 0 = total points (a), 1 = a portion done
/// (text = its name, a = start, b = end), 2 = a phase starts (text = its name),
/// 3 = an information line (text).
typedef void (*ovpc_progress_fn)(int kind, const char* text, uint64_t a, uint64_t b);

/// The inspection answer for `path` as a JSON object (always; an unreadable file gives
/// {"error": ...}). `crs` (NULL or empty: what the file says) is a coordinate system PROJ reads
/// (EPSG code, WKT, PROJJSON) that stands for the file's own. Free with ovpc_free.
char* ovpc_inspect(const char* path, const char* crs);

/// Tiles `input` into a 3D Tiles tileset in the folder `output`, in the coordinate system `crs`
/// (as for ovpc_inspect), on `threads` threads (0: every core). With `archive` (NULL or empty:
/// none) the tileset goes into that .3tz file instead, and `output` only holds the scratch
/// folder meanwhile. Answers 0 on success; otherwise non-zero with `*error` set to a one-line
/// reason (free with ovpc_free).
int ovpc_convert(const char* input, const char* output, const char* archive, const char* crs, unsigned threads,
                 ovpc_progress_fn progress, char** error);

/// Frees a text this library answered.
void ovpc_free(char* text);

#ifdef __cplusplus
}
#endif
