# Project-wide warning set. Third-party headers come in as system includes, so these
# apply to our own code only.
function(kestrum_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wimplicit-fallthrough
    -Wmissing-declarations)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The false reports of g++ 12's optimiser that arise across the code are off in
    # optimised builds (the unoptimised test build never makes them); the others are
    # silenced where they arise. mismatched-new-delete: the frame of an inlined Asio
    # awaitable comes from its promise's operator new, which takes it from malloc, and
    # goes back to free, which g++ pairs with that new. stringop-overflow, array-bounds
    # and restrict: the bounds and overlap of a std::string joined from pieces
    # (operator+, append, insert), and the bounds of std::sort over a short array.
    set(optimiser_false_reports
        -Wno-mismatched-new-delete -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
    target_compile_options(${target} PRIVATE
      "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:${optimiser_false_reports}>")
  endif()
  if(KESTRUM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # The unoptimised test build keeps maybe-uninitialized visible but not fatal; an
      # optimised build makes every warning an error.
      target_compile_options(${target} PRIVATE "$<$<CONFIG:Debug>:-Wno-error=maybe-uninitialized>")
    endif()
  endif()
endfunction()
