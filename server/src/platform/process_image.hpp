#pragma once

// Replacing the running program by a fresh image of a program, in the same process.
//
// A restarted server must stay the process its starter watches. On Linux execve keeps
// the process id, the parent, the process group and session, the controlling terminal
// and the open standard streams, so a shell's Ctrl-C and job control, `make run` and a
// service manager keep owning the restarted server. A new process started beside this
// one instead would be adopted by init once this one ended: its starter would see an
// exit, and the terminal's Ctrl-C would no longer reach it.
//
// What passes to the new image: descriptors 0 to 2 as they are; every other descriptor
// is closed (a leaked copy of the data-root lock or of a listening socket would hold
// them against the new image itself); the environment as it stands; the calling
// thread's signal mask and the signals ignored, as the kernel keeps them (handled ones
// go back to their default). Other threads end with the old image, so call it only once
// everything they hold has been put away.

#include <string>
#include <system_error>
#include <vector>

namespace kestrum {

// Flushes the C standard streams, then replaces the program by `executable` started
// with `arguments` (the whole vector, argv[0] first), without a shell. Returns only
// when that fails, with the operating system's error; the process then goes on as it
// was, its descriptors above 2 marked close-on-exec.
[[nodiscard]] std::error_code replace_process_image(const std::string& executable,
                                                    const std::vector<std::string>& arguments);

// Whether `executable` may be started now (it exists and this process may run it): the
// operating system's error when not. A restart asks before it puts anything away, so a
// program file that lost its execute permission, or a mount made noexec, leaves the
// server running instead of stopping it for an image that will not start.
[[nodiscard]] std::error_code process_image_startable(const std::string& executable);

} // namespace kestrum
