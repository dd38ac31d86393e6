// The entry of every unit-test program.

#include <gmock/gmock.h>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reports a read of a stack frame that has returned only when asked to.
// A coroutine started after its call's full expression (returned up as an awaitable,
// stored, spawned) reads its reference parameters from such a frame when they referred
// to the caller's temporaries or locals; without this the read passes silently here and
// only an optimised build shows the wrong value. ASAN_OPTIONS still overrides it.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
