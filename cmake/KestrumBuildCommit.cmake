# Writes the one source that names the commit a build came from (core/build_commit.hpp),
# run by the build (server/CMakeLists.txt) each time it runs:
#
#   cmake -DSOURCE_DIR=<source root> -DOUTPUT=<generated .cpp> -P KestrumBuildCommit.cmake
#
# The commit is git's abbreviated hash of HEAD, with "-modified" after it when tracked
# files differ from that commit; "unknown" for a source tree that is not the top of a git
# work tree (an unpacked archive) or without git. The file is rewritten only when its
# text changes, so a build of the same commit compiles nothing again, and only this file
# names the commit: every other compile, and its ccache entry, stays as it was.

cmake_minimum_required(VERSION 3.25)

set(commit "unknown")
find_program(KESTRUM_GIT git)
if(KESTRUM_GIT)
  execute_process(COMMAND ${KESTRUM_GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE top_failed ERROR_QUIET)
  # A source tree inside some other repository (an archive unpacked in a home folder kept
  # in git) would otherwise name that repository's commit.
  if(NOT top_failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(NOT top_failed AND top STREQUAL source)
    execute_process(COMMAND ${KESTRUM_GIT} -C ${SOURCE_DIR} rev-parse --short=8 HEAD
      OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE head_failed ERROR_QUIET)
    if(NOT head_failed AND head MATCHES "^[0-9a-f]+$")
      set(commit "${head}")
      # Without optional locks: a build never writes the work tree's index, so it cannot
      # get in the way of a git command run beside it.
      execute_process(COMMAND ${KESTRUM_GIT} -C ${SOURCE_DIR} --no-optional-locks status --porcelain
        --untracked-files=no
        OUTPUT_VARIABLE changes RESULT_VARIABLE status_failed ERROR_QUIET)
      if(NOT status_failed AND NOT changes STREQUAL "")
        string(APPEND commit "-modified")
      endif()
    endif()
  endif()
endif()

set(text "// Written by the build (cmake/KestrumBuildCommit.cmake); not kept in git.
#include \"core/build_commit.hpp\"

namespace kestrum {

std::string_view build_commit() noexcept { return \"${commit}\"; }

} // namespace kestrum
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
