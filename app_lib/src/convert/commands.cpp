#include "convert/dispatcher.h"
#include "convert/step_runner.h"

namespace ov::convert {

Dispatcher make_dispatcher() {
  Dispatcher d;
  // Each command module adds its operation here.
  d.add("cancel_file", [](CallContext& ctx, const Json& args) -> Answer {
    auto id = text_arg(args, "id");
    if (!id) return std::unexpected(id.error());
    cancel_file(ctx.state, *id);
    return Json(nullptr);
  });
  return d;
}

}  // namespace ov::convert
