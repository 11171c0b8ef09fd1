#include "ov_pointcloud_api.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "inspect.h"
#include "tiler.h"

namespace {

char* dup(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

extern "C" char* ovpc_inspect(const char* path, const char* crs) {
  try {
    return dup(ovpc::inspect_json(path ? path : "", crs ? crs : ""));
  } catch (const std::exception& e) {
    return dup(std::string("{\"error\":\"internal failure\"}"));
  }
}

extern "C" int ovpc_convert(const char* input, const char* output, const char* archive, const char* crs,
                            unsigned threads, ovpc_progress_fn progress, char** error) {
  if (error) *error = nullptr;
  try {
    ovpc::ProgressSink sink;
    if (progress) {
      sink.total = [progress](std::uint64_t n) { progress(0, "", n, 0); };
      sink.portion = [progress](const std::string& name, std::uint64_t a, std::uint64_t b) {
        progress(1, name.c_str(), a, b);
      };
      sink.phase = [progress](const std::string& name) { progress(2, name.c_str(), 0, 0); };
      sink.info = [progress](const std::string& line) { progress(3, line.c_str(), 0, 0); };
    }
    ovpc::ConvertOptions options;
    if (crs) options.crs = crs;
    if (archive && *archive) options.archive = archive;
    options.threads = threads;
    auto r = ovpc::convert(input ? input : "", output ? output : "", options, sink);
    if (!r) {
      if (error) *error = dup(r.error());
      return 1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    if (error) *error = dup("out of memory while tiling the point cloud");
    return 1;
  } catch (const std::exception& e) {
    if (error) *error = dup(std::string("tiling failed: ") + e.what());
    return 1;
  }
}

extern "C" void ovpc_free(char* text) { std::free(text); }
