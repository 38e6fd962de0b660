# The Node.js the front end is built and tested with: the system's `node`
# when it is new enough, else the pinned one that scripts/install-node
# unpacked into the deps cache (both versions are read from that script).
# Sets CORVABEL_NODE (the program, empty when neither serves) and, for the
# pinned one, CORVABEL_NODE_PATH_PREFIX, the folder that goes first on the
# PATH of the front end's build (CorvabelFrontend.cmake) and of every test
# (the CTest include file written below), so that npm, npx and the scripts'
# `#!/usr/bin/env node` all meet it.
include(CorvabelDepsCache)
corvabel_script_pin(_node_MIN install-node NODE_MIN)
corvabel_script_pin(_node_VERSION install-node NODE_VERSION)

function(_corvabel_node_version program out)
  execute_process(COMMAND "${program}" --version OUTPUT_VARIABLE _text ERROR_QUIET RESULT_VARIABLE _status
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_status EQUAL 0 AND _text MATCHES "^v([0-9.]+)$")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

corvabel_deps_cache_dirs(_node_cache_dirs "node-${_node_VERSION}/bin")

set(CORVABEL_NODE "")
set(CORVABEL_NODE_PATH_PREFIX "")
find_program(CORVABEL_SYSTEM_NODE node)
if(CORVABEL_SYSTEM_NODE)
  _corvabel_node_version("${CORVABEL_SYSTEM_NODE}" _system_version)
  if(_system_version AND NOT _system_version VERSION_LESS _node_MIN)
    set(CORVABEL_NODE "${CORVABEL_SYSTEM_NODE}")
  endif()
endif()
if(NOT CORVABEL_NODE)
  find_program(CORVABEL_PINNED_NODE node PATHS ${_node_cache_dirs} NO_DEFAULT_PATH)
  if(CORVABEL_PINNED_NODE)
    _corvabel_node_version("${CORVABEL_PINNED_NODE}" _pinned_version)
    if(_pinned_version STREQUAL _node_VERSION)
      set(CORVABEL_NODE "${CORVABEL_PINNED_NODE}")
      get_filename_component(CORVABEL_NODE_PATH_PREFIX "${CORVABEL_PINNED_NODE}" DIRECTORY)
    endif()
  endif()
endif()
if(NOT CORVABEL_NODE)
  message(STATUS "No Node.js ${_node_MIN} or later (this system's: ${_system_version}): run scripts/install-deps")
endif()

# Every test sees the same node first on its PATH as the build does.
if(CORVABEL_NODE_PATH_PREFIX)
  set(_node_path_file "${CMAKE_BINARY_DIR}/corvabel-node-path.cmake")
  file(WRITE "${_node_path_file}"
    "# Written by cmake/CorvabelNode.cmake: the pinned Node.js first on the tests' PATH.\n"
    "set(ENV{PATH} \"${CORVABEL_NODE_PATH_PREFIX}:\$ENV{PATH}\")\n")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY TEST_INCLUDE_FILES "${_node_path_file}")
endif()
