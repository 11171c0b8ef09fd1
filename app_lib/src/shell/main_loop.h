#pragma once
/// Handing work to the main loop from any thread.

#include <functional>

namespace ov::shell {

/// Queues a function to run on the main loop (the default main context). Functions run in
/// the order they were queued, also when queued from different threads; never inline, even
/// when called on the main thread. A function still queued when the loop stops never runs.
void post_to_main(std::function<void()> fn);

}  // namespace ov::shell
