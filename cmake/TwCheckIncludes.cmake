# Script mode (cmake -P): fails when a file of a layer includes a header that belongs to a layer it
# may not use. CHECK_INPUT names a file, written at configure time, that sets LAYER, FILES (the files
# to check), FORBIDDEN (header paths relative to src/) and FORBIDDEN_REGEX; STAMP is touched on success.
cmake_minimum_required(VERSION 3.25)
include("${CHECK_INPUT}")
set(errors "")
foreach(f IN LISTS FILES)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" hdr "${line}")
    if(hdr IN_LIST FORBIDDEN OR hdr MATCHES "${FORBIDDEN_REGEX}")
      string(APPEND errors "  ${f}: ${hdr}\n")
    endif()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR "${LAYER} may not include these headers of a layer above or beside it:\n${errors}")
endif()
file(TOUCH "${STAMP}")
