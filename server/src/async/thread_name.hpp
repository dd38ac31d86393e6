#pragma once

// Names for the threads the server starts beside its asynchronous runtime, so that a
// debugger, `top -H` or a crash report shows which one it is.

#include <string_view>

namespace kestrum {

// Names the calling thread. The kernel keeps at most 15 bytes of a thread name, so a
// longer name is cut to its first 15 bytes ("kestrum-stderr-tee" shows as
// "kestrum-stderr-"). Failures are ignored: a name is only a label.
void set_current_thread_name(std::string_view name) noexcept;

} // namespace kestrum
