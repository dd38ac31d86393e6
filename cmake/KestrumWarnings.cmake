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
    endif()
  endif()
endfunction()
