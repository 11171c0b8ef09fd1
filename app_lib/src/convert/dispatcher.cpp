/*
 * Looks a command up by name, decodes its argument text and runs it. Calls only read the table,
 * which lets them overlap, while adding changes it without a lock and so must not run alongside
 * them.
 */
#include "convert/dispatcher.h"

#include <fmt/format.h>

namespace ov::convert {

void Dispatcher::add(std::string name, Operation op) { ops_[std::move(name)] = std::move(op); }

bool Dispatcher::handles(std::string_view name) const { return ops_.find(name) != ops_.end(); }

std::optional<Answer> Dispatcher::call(CallContext& ctx, std::string_view name, std::string_view args_text) const {
  auto it = ops_.find(name);
  // The name is checked before the arguments, so an unknown name answers nothing even when the
  // text cannot be decoded.
  if (it == ops_.end()) return std::nullopt;
  auto args = parse_args(args_text);
  if (!args) return Answer(std::unexpected(fmt::format("invalid args for command `{}`: {}", name, args.error())));
  if (!args->is_object())
    return Answer(std::unexpected(fmt::format("invalid args for command `{}`: expected an object", name)));
  auto answer = it->second(ctx, *args);
  return answer;
}

std::string unknown_command(std::string_view name) { return fmt::format("command {} not found", name); }

}  // namespace ov::convert
