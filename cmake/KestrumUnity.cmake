# Unity builds: a target's sources are compiled in batches of about 64 files, each batch
# one translation unit, so the heavy headers (Asio, fmt, GoogleTest) are parsed and
# their templates instantiated once per batch instead of once per file. Most of a batch's
# compile time goes to the templates every batch instantiates and generates code for
# again (the standard containers, shared_ptr, optional and variant of our types, Asio's
# coroutine machinery), not to the files themselves: four batches of 16 files cost
# about twice what one batch of the same 64 files costs, so a folder of fewer than 48
# files is one batch. Files of one target (one folder) must therefore not define the
# same internal names; a file that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION
# with the reason beside it.
#
# Where a batch ends is decided by the files themselves, not by counting: once a batch
# holds 48 files, it ends after the first file whose path hashes to a cut (one in 16),
# and at 96 files at the latest, so a batch averages about 64. Counting would shift every
# later boundary when a file is added or removed, and with the server tests' batches
# spanning folders each new test file would recompile nearly all of them; with cuts tied
# to file names, a new file changes its own batch and seldom the next.
#
# The batch files are written here rather than by CMake's own UNITY_BUILD, whose batch
# files name each source by its absolute path: ours name it relative to the source root,
# so a clone in another folder produces the same batch files, and ccache (keyed on the
# source root, see the top CMakeLists.txt) serves it from a cache that any clone warmed.
option(KESTRUM_UNITY "Compile each folder's sources in unity batches" ON)
# 0 keeps batches of about 64 files cut by file name; any other value cuts every that
# many files: a large one (1000) puts each folder into one batch, which shows every name
# clash inside a folder at once, a small one (16) gives smaller batches for a machine
# short of memory.
set(KESTRUM_UNITY_BATCH "0" CACHE STRING "Files per unity batch for every target (0: about 64, cut by file name)")

# kestrum_unity(<target> [SPAN <least> <most>]): SPAN moves the cuts (48 and 96 files by
# default) for a target whose batches share more than most: the server tests' batches
# each instantiate GoogleTest, the shared fixtures and Asio's coroutine machinery again,
# and two of their batches compiled as one cost about a sixth less than the two apart.
function(kestrum_unity target)
  if(NOT KESTRUM_UNITY)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SPAN")
  # fixed: cut every <batch> files; otherwise cut by name between <least> and <most>.
  set(fixed OFF)
  set(least 48)
  set(most 96)
  if(arg_SPAN)
    list(GET arg_SPAN 0 least)
    list(GET arg_SPAN 1 most)
  endif()
  if(KESTRUM_UNITY_BATCH GREATER 0)
    set(fixed ON)
    set(most ${KESTRUM_UNITY_BATCH})
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batched "")
  set(batch_files "")
  set(content "")
  set(count 0)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(alone ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE absolute)
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    if(count EQUAL 0)
      # A batch is named after its first file, so a batch whose files stay the same keeps
      # its name (and its object) when a batch before it splits or merges.
      string(SHA1 name "${relative}")
      string(SUBSTRING "${name}" 0 10 name)
    endif()
    string(APPEND content "#include \"${relative}\"\n")
    list(APPEND batched ${source})
    math(EXPR count "${count} + 1")
    set(cut OFF)
    if(count GREATER_EQUAL most)
      set(cut ON)
    elseif(NOT fixed AND count GREATER_EQUAL least)
      string(SHA1 digest "${relative}")
      string(SUBSTRING "${digest}" 0 1 first)
      # One hexadecimal digit: a cut for one name in 16.
      if(first STREQUAL "0")
        set(cut ON)
      endif()
    endif()
    if(cut)
      _kestrum_unity_batch(${target} ${name} "${content}" batch_files)
      set(content "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    _kestrum_unity_batch(${target} ${name} "${content}" batch_files)
  endif()
  if(NOT batched)
    return()
  endif()
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batch_files})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a batch every file is an included one, and g++ then warns about any type with
    # linkage (a coroutine frame, a template instance) holding a type of a file's
    # anonymous namespace, which is harmless within one translation unit.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(_kestrum_unity_batch target name content out_list)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${name}.cpp)
  # Written only when it changes, so a new configure recompiles nothing by itself.
  file(CONFIGURE OUTPUT ${file} CONTENT "// One unity batch of ${target}.\n${content}" @ONLY)
  set(${out_list} ${${out_list}} ${file} PARENT_SCOPE)
endfunction()
