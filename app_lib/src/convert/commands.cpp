#include "convert/convert_file.h"
#include "convert/dispatcher.h"
#include "convert/inspect.h"
#include "convert/step_runner.h"

namespace ov::convert {

Dispatcher make_dispatcher() {
  Dispatcher d;
  d.add("cancel_file", [](CallContext& ctx, const Json& args) -> Answer {
    auto id = text_arg(args, "id");
    if (!id) return std::unexpected(id.error());
    cancel_file(ctx.state, *id);
    return Json(nullptr);
  });
  d.add("inspect_path", [](CallContext& ctx, const Json& args) -> Answer {
    auto path = text_arg(args, "path");
    if (!path) return std::unexpected(path.error());
    auto result = inspect_path(ctx.app, *path);
    if (!result) return std::unexpected(result.error());
    return to_json(*result);
  });
  d.add("convert_file", [](CallContext& ctx, const Json& args) -> Answer {
    auto req_json = object_arg(args, "req");
    if (!req_json) return std::unexpected(req_json.error());
    auto req = decode_request(*req_json);
    if (!req) return std::unexpected("invalid `req`: " + req.error());
    auto result = convert_file(ctx.app, ctx.window, ctx.state, *req);
    if (!result) return std::unexpected(result.error());
    return to_json(*result);
  });
  return d;
}

}  // namespace ov::convert
