# Project-wide warning set. Third-party headers come in as system includes, so these
# apply to our own code only.
function(kestrum_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough
    -Wmissing-declarations)
  if(KESTRUM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ 12 reports std::optional<std::string> members as maybe-uninitialized under
      # optimisation where they are not; keep the warning visible but not fatal.
      target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
      # The optimiser of g++ 12 also reports false array-bounds and stringop-overflow
      # errors inside the standard library's string and sort code, and takes the frame of
      # an inlined coroutine whose promise has its own operator new and delete (every
      # Asio awaitable) for a mismatched pair: visible, not fatal, in optimised builds.
      # The unoptimised test build never reports them and keeps its flags.
      set(optimiser_false_reports
          -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=mismatched-new-delete)
      target_compile_options(${target} PRIVATE
                             "$<$<NOT:$<CONFIG:Debug>>:${optimiser_false_reports}>")
    endif()
  endif()
endfunction()
