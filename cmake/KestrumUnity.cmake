# Unity builds: a target's sources are compiled in batches of `batch` files, each batch
# one translation unit, so the heavy headers (Asio, fmt, GoogleTest) are parsed and
# their templates instantiated once per batch instead of once per file. Files of one
# target (one folder) must therefore not define the same internal names; a file that
# cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION with the reason beside it.
option(KESTRUM_UNITY "Compile each folder's sources in unity batches" ON)
# 0 keeps each target's own batch size; a large value (1000) puts each folder into one
# batch, which shows every name clash inside a folder at once.
set(KESTRUM_UNITY_BATCH "0" CACHE STRING "Files per unity batch for every target (0: each target's own)")

function(kestrum_unity target batch)
  if(KESTRUM_UNITY)
    if(KESTRUM_UNITY_BATCH GREATER 0)
      set(batch ${KESTRUM_UNITY_BATCH})
    endif()
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON
      UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${batch})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # In a batch every file is an included one, and g++ then warns about any type with
      # linkage (a coroutine frame, a template instance) holding a type of a file's
      # anonymous namespace, which is harmless within one translation unit.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()
