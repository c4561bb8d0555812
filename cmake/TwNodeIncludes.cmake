# The order inside tw_node, lowest first: storage and validation (with the mempool, policy, mining
# and the indexes beside them) -> networking -> servers (HTTP, JSON-RPC, REST and the RPC commands)
# -> start-up (init, the node interfaces). A part may include the parts below it, never one above:
# the validation core that reached an RPC header once closed a circle through the HTTP server and
# the node context back to validation. The linker cannot see that order inside one library, so this
# check reads the includes of the lower parts and fails the build on one that reaches a server header.
#
# Included from src/CMakeLists.txt it defines tw_check_node_includes(<target>); run with
# `cmake -DTW_SRC_DIR=<src> -DTW_STAMP=<file> -P` it is the check itself.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# The lower parts, as globs relative to src/.
set(TW_NODE_LOWER_GLOBS node/* kernel/* index/* policy/* validation*.h validation*.cpp txmempool* net*.h net*.cpp)
# The server headers they must not include.
set(TW_NODE_SERVER_INCLUDE_REGEX "^(rpc/.*|httpserver\\.h|httprpc\\.h|rest\\.h)$")
# Includes that must stay, as <file>:<header>, each with its reason.
set(TW_NODE_UPWARD_INCLUDES_ALLOWED
  # The node and chain interfaces belong to start-up: they put the clients' commands in the RPC table
  # and schedule their delayed calls.
  "node/interfaces.cpp:rpc/server.h"
  # ... and give clients the first unpruned height, which the blockchain commands compute.
  "node/interfaces.cpp:rpc/blockchain.h"
  # The front ends' node interface runs commands in process and stops the server at a shutdown.
  "node/interfaces_node.cpp:rpc/server.h")

function(tw_node_lower_sources out src_dir)
  set(globs)
  foreach(pattern IN LISTS TW_NODE_LOWER_GLOBS)
    list(APPEND globs "${src_dir}/${pattern}")
  endforeach()
  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB found ${globs})
  else()
    # Re-globbed at build time, so that a new file is checked too.
    file(GLOB found CONFIGURE_DEPENDS ${globs})
  endif()
  list(FILTER found INCLUDE REGEX "\\.(h|cpp)$")
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  tw_node_lower_sources(files "${TW_SRC_DIR}")
  set(violations)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel "${TW_SRC_DIR}" "${file}")
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" header "${line}")
      if(header MATCHES "${TW_NODE_SERVER_INCLUDE_REGEX}" AND NOT "${rel}:${header}" IN_LIST TW_NODE_UPWARD_INCLUDES_ALLOWED)
        list(APPEND violations "  src/${rel} includes ${header}")
      endif()
    endforeach()
  endforeach()
  if(violations)
    list(JOIN violations "\n" text)
    message(FATAL_ERROR "A lower part of the node includes a server header:\n${text}\n"
      "Move the code that needs the server (an RPC command, say) into src/rpc/ or start-up; "
      "see cmake/TwNodeIncludes.cmake.")
  endif()
  file(TOUCH "${TW_STAMP}")
  return()
endif()

# Runs the check whenever one of the lower parts' files changes, before <target> is built.
function(tw_check_node_includes target)
  tw_node_lower_sources(files "${CMAKE_SOURCE_DIR}/src")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/tw_node_includes.stamp")
  set(script "${CMAKE_SOURCE_DIR}/cmake/TwNodeIncludes.cmake")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DTW_SRC_DIR=${CMAKE_SOURCE_DIR}/src" "-DTW_STAMP=${stamp}" -P "${script}"
    DEPENDS ${files} "${script}"
    COMMENT "Checking that the node's lower parts include no server header"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_includes)
endfunction()
