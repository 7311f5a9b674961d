# Script mode (cmake -P): fails, listing every offending line, when one of
# FILES includes one of HEADERS. Both are lists joined with "|" (a ";" would
# split the test's command line); HEADERS are spelled as the sources include
# them from INCLUDE_ROOT, e.g. "processor/runrecord.h"; an include found
# beside the including file counts as that file. ROOT is the folder the
# listing's paths are relative to.

cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" headers "${HEADERS}")

set(offending "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" included "${line}")
    cmake_path(GET file PARENT_PATH dir)
    if(EXISTS "${dir}/${included}")
      file(RELATIVE_PATH included "${INCLUDE_ROOT}" "${dir}/${included}")
    endif()
    if(included IN_LIST headers)
      file(RELATIVE_PATH shown "${ROOT}" "${file}")
      list(APPEND offending "  ${shown}: ${line}")
    endif()
  endforeach()
endforeach()

if(offending)
  list(JOIN offending "\n" text)
  message(FATAL_ERROR "${LAYER} includes headers of a layer above it:\n${text}\n")
endif()
