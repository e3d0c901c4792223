# cmake -DROWPACK_SOURCE_DIR=<root> -P cmake/check_layers.cmake
# Fails when a file of one layer includes a header of a layer it may not
# stand on (cmake/rowpack_sources.cmake), when a rule includes SQLite, when
# the command includes more of the extension than its pure parts and the
# SQLite wrapper, or when a source file of src/ is in no layer's list.
cmake_minimum_required(VERSION 3.20)
include("${ROWPACK_SOURCE_DIR}/cmake/rowpack_sources.cmake")
set(src "${ROWPACK_SOURCE_DIR}/src")
set(problems)

# Adds to `problems` every include of `dir`'s files that names a folder of
# src/ outside `allowed`; `who` says whose files they are.
function(check_includes dir who allowed)
  set(found ${problems})
  file(GLOB files "${dir}/*.h" "${dir}/*.cc")
  foreach(file ${files})
    file(STRINGS "${file}" includes REGEX "^#include \"[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" used "${line}")
      if(NOT used IN_LIST allowed)
        file(RELATIVE_PATH rel "${ROWPACK_SOURCE_DIR}" "${file}")
        list(APPEND found "${rel} (${who}) includes ${used}/: ${line}")
      endif()
    endforeach()
  endforeach()
  set(problems ${found} PARENT_SCOPE)
endfunction()

set(listed ${ROWPACK_REGISTRATION_SOURCES} ${ROWPACK_ENTRY_POINT_SOURCE})
foreach(layer ${ROWPACK_LAYERS})
  list(APPEND listed ${ROWPACK_LAYER_${layer}_SOURCES})
  check_includes("${src}/${layer}" "layer ${layer}" "${layer};${ROWPACK_LAYER_${layer}_DEPS}")
endforeach()
# The command drives the extension through SQL: of its code it may use the
# pure helpers and rules and the SQLite wrapper, never a module's internals.
check_includes("${ROWPACK_SOURCE_DIR}/cli" "the command" "common;rules;sqlite")

# The rules need no database: not even SQLite's own header.
file(GLOB rule_files "${src}/rules/*.h" "${src}/rules/*.cc")
foreach(file ${rule_files})
  file(STRINGS "${file}" includes REGEX "^#include [<\"]sqlite3")
  if(includes)
    file(RELATIVE_PATH rel "${ROWPACK_SOURCE_DIR}" "${file}")
    list(APPEND problems "${rel} (rules) includes SQLite: ${includes}")
  endif()
endforeach()

file(GLOB_RECURSE sources RELATIVE "${src}" "${src}/*.cc")
foreach(f ${sources})
  if(NOT f IN_LIST listed)
    list(APPEND problems "${f} is in no list of cmake/rowpack_sources.cmake")
  endif()
endforeach()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "layering broken:\n  ${text}")
endif()
message(STATUS "layering holds")
