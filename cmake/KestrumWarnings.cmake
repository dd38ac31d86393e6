# Project-wide warning set. Third-party headers come in as system includes, so these
# apply to our own code only.
function(kestrum_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough
    -Wmissing-declarations)
  if(KESTRUM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
