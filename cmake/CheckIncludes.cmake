# Script mode (cmake -P), the test murmel_check_layers() adds for the library
# LAYER: fails, listing every offending line, when a file of the library or
# of its tests includes a header of a library that is not below it, and when
# a source or header in the library's folder is in no list. MAP is the file
# murmel_check_layers() wrote: the owner of each listed file and what each
# library and test binary may include.
#
# A quoted include is looked for beside the including file first, then in
# the include folders; an include found in neither (the system's, a
# package's) is no library's, unless its path starts with the prefix of a
# library from outside, such as FFmpeg's.

cmake_minimum_required(VERSION 3.25)
include("${MAP}")

# Sets out to the owner of the header an include line of file names: a
# library or test binary, "?" for a project file in no list, or nothing.
function(owner_of_include file included out)
  foreach(external IN LISTS MURMEL_EXTERNALS)
    foreach(prefix IN LISTS MURMEL_INCLUDES_${external})
      string(FIND "${included}" "${prefix}" at)
      if(at EQUAL 0)
        set(${out} ${external} PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  cmake_path(GET file PARENT_PATH dir)
  foreach(base IN ITEMS "${dir}" ${MURMEL_INCLUDE_ROOTS})
    cmake_path(APPEND base "${included}" OUTPUT_VARIABLE path)
    cmake_path(NORMAL_PATH path)
    if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
      cmake_path(IS_PREFIX MURMEL_ROOT "${path}" inside)
      if(NOT inside)
        break()
      endif()
      file(RELATIVE_PATH header "${MURMEL_ROOT}" "${path}")
      if(DEFINED MURMEL_OWNER_${header})
        set(${out} ${MURMEL_OWNER_${header}} PARENT_SCOPE)
      else()
        set(${out} "?" PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(offending "")
foreach(relative IN LISTS MURMEL_SCAN_${LAYER})
  set(owner ${MURMEL_OWNER_${relative}})
  set(file "${MURMEL_ROOT}/${relative}")
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*$" "\\1" included "${line}")
    owner_of_include("${file}" "${included}" header)
    if(header STREQUAL "")
      continue()
    elseif(header STREQUAL "?")
      list(APPEND offending "  ${relative}: ${line} (a file in no library's list)")
    elseif(DEFINED MURMEL_TEST_LAYER_${header})
      # A test binary's header: for the tests of its library and above.
      if(NOT DEFINED MURMEL_TEST_LAYER_${owner} OR NOT MURMEL_TEST_LAYER_${header} IN_LIST MURMEL_ALLOWED_${owner})
        list(APPEND offending "  ${relative}: ${line} (of the tests ${header})")
      endif()
    elseif(NOT header IN_LIST MURMEL_ALLOWED_${owner})
      list(APPEND offending "  ${relative}: ${line} (${header})")
    endif()
  endforeach()
endforeach()

set(unlisted "")
foreach(folder IN LISTS MURMEL_FOLDERS_${LAYER})
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${MURMEL_ROOT}" "${MURMEL_ROOT}/${folder}/*.h"
       "${MURMEL_ROOT}/${folder}/*.cpp" "${MURMEL_ROOT}/${folder}/*.c")
  foreach(relative IN LISTS found)
    if(NOT DEFINED MURMEL_OWNER_${relative})
      list(APPEND unlisted "  ${relative}")
    endif()
  endforeach()
endforeach()

set(text "")
if(offending)
  list(JOIN offending "\n" lines)
  string(APPEND text "${LAYER} includes headers of libraries that are not below it:\n${lines}\n")
endif()
if(unlisted)
  list(JOIN unlisted "\n" lines)
  string(APPEND text "files beside ${LAYER} that no library's or test's list names:\n${lines}\n")
endif()
if(text)
  message(FATAL_ERROR "${text}")
endif()
