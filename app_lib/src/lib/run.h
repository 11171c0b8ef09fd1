#pragma once
/// The start-up of the program: builds the window shell with the built-in interface, the
/// command dispatcher and the one shared job registry, and runs the shell's event loop.

namespace ov::lib {

/// Runs the application on the calling (main) thread until its window closes. Fatal start-up
/// failures end the process with a message on standard error (status 101 when the built-in
/// configuration cannot be created).
void run();

}  // namespace ov::lib
