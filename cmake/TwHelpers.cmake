# Source collection for the layer libraries. Directories are globbed (and re-globbed at build time),
# so adding a file needs no edit here; files at the top of src/ are assigned to a layer by name.

file(GLOB TW_ROOT_SOURCES CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/src/*.cpp")
set_property(GLOBAL PROPERTY TW_ASSIGNED_ROOT_SOURCES "")

# tw_collect_sources(<out> DIRS <dirs relative to src> FILES <top-level .cpp names> [EXCLUDE <regex>])
function(tw_collect_sources out)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DIRS;FILES" ${ARGN})
  set(result)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp")
    if(ARG_EXCLUDE)
      list(FILTER found EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    list(APPEND result ${found})
  endforeach()
  foreach(f IN LISTS ARG_FILES)
    # A name without its file is a slip (a file renamed, moved or not yet written): fail rather
    # than build a layer that silently lacks it.
    if(NOT "${f}" IN_LIST TW_ROOT_SOURCES)
      message(FATAL_ERROR "src/${f} is listed in src/CMakeLists.txt but does not exist")
    endif()
    set_property(GLOBAL APPEND PROPERTY TW_ASSIGNED_ROOT_SOURCES "${f}")
    list(APPEND result "${CMAKE_SOURCE_DIR}/src/${f}")
  endforeach()
  # A layer with no sources yet still needs one translation unit to form a library.
  if(NOT result)
    set(stub "${CMAKE_BINARY_DIR}/${out}_empty.cpp")
    if(NOT EXISTS "${stub}")
      file(WRITE "${stub}" "// This layer has no sources yet.\n")
    endif()
    list(APPEND result "${stub}")
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Every file at the top of src/ must belong to exactly one layer.
function(tw_check_root_sources)
  get_property(assigned GLOBAL PROPERTY TW_ASSIGNED_ROOT_SOURCES)
  foreach(f IN LISTS TW_ROOT_SOURCES)
    if(NOT "${f}" IN_LIST assigned)
      message(FATAL_ERROR "src/${f} belongs to no layer: add it to a FILES list in src/CMakeLists.txt")
    endif()
  endforeach()
endfunction()
