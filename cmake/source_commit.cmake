# cmake -DSOURCE_DIR=<dir> -DOUT=<dir> -DVERSION=<x.y.z> [-DCOMMIT=<hash>] -P source_commit.cmake
# Names the commit the Windows program is built from, at every build (a
# commit made after configuring counts): COMMIT when given (a copy of the
# sources has no Git; release.sh and the package check pass it), else the
# commit SOURCE_DIR itself is checked out at, with "-dirty" when tracked files
# differ from it; a copy inside some other checkout is not that checkout's
# commit. Writes, each only when its content changes:
#   OUT/commit.h       the version resource's ProductVersion and Comments
#   OUT/Anleitung.html the guide with "@CONVERTER_RELEASE@" filled in
#   OUT/commit         the commit alone, empty when unknown (the package refuses that)
if(NOT SOURCE_DIR OR NOT OUT OR NOT VERSION)
  message(FATAL_ERROR "SOURCE_DIR, OUT and VERSION must be set")
endif()

set(commit "")
if(COMMIT)
  if(NOT COMMIT MATCHES "^[0-9a-f]+(-dirty)?$")
    message(FATAL_ERROR "CONVERTER_COMMIT must be a commit hash (git rev-parse HEAD), not \"${COMMIT}\"")
  endif()
  set(commit "${COMMIT}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE failed)
    file(REAL_PATH "${SOURCE_DIR}" source_real)
    if(NOT failed AND top)
      file(REAL_PATH "${top}" top)
    endif()
    if(NOT failed AND top STREQUAL source_real)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse HEAD
                      OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain
                              --untracked-files=no
                      OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(changes)
        string(APPEND commit "-dirty")
      endif()
    endif()
  endif()
endif()

# The short form is the first seven digits, not git's --short, whose length
# grows with the repository: the same commit must give the same bytes.
if(commit)
  string(SUBSTRING "${commit}" 0 7 short)
  if(commit MATCHES "-dirty$")
    string(APPEND short "-dirty")
  endif()
  set(release "${VERSION} (${short})")
  set(guide_release "${release}")
  set(comments "Built from commit ${commit}")
else()
  set(release "${VERSION} (commit unknown)")
  set(guide_release "${VERSION} (Commit unbekannt)")
  set(comments "Built from sources of an unknown commit")
endif()

function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

file(MAKE_DIRECTORY "${OUT}")
write_if_changed("${OUT}/commit.h"
  "#define CONVERTER_PRODUCT_VERSION \"${release}\"\n#define CONVERTER_COMMENTS \"${comments}\"\n")
write_if_changed("${OUT}/commit" "${commit}")

file(READ "${SOURCE_DIR}/docs/Anleitung.html" guide)
string(FIND "${guide}" "@CONVERTER_RELEASE@" at)
if(at EQUAL -1)
  message(FATAL_ERROR "docs/Anleitung.html has no @CONVERTER_RELEASE@ for its footer")
endif()
string(REPLACE "@CONVERTER_RELEASE@" "${guide_release}" guide "${guide}")
write_if_changed("${OUT}/Anleitung.html" "${guide}")
