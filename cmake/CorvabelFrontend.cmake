# The front end's install (npm ci, when its packages are missing or stale)
# and bundle (tsc, then Vite) into CORVABEL_FRONTEND_OUT, as the target
# corvabel_frontend_bundle; the window embeds the result
# (app/src/shell/shell.cmake). Included from the top folder, before any
# library: it needs nothing of the C++ build, and Ninja starts ready work in
# the order the build declares it, so on a machine with few cores the
# download and the bundle run beside the first compiles instead of in the
# build's tail, where they used to wait for every library's objects.
set(CORVABEL_FRONTEND_DIR "${CMAKE_SOURCE_DIR}/frontend")
set(CORVABEL_FRONTEND_OUT "${CMAKE_BINARY_DIR}/app/frontend-dist")
file(GLOB_RECURSE CORVABEL_FRONTEND_SOURCES CONFIGURE_DEPENDS
  "${CORVABEL_FRONTEND_DIR}/src/*" "${CORVABEL_FRONTEND_DIR}/public/*")
if(NOT CORVABEL_NODE)
  message(FATAL_ERROR "The front end needs Node.js ${_node_MIN} or later: run scripts/install-deps, which fetches one "
    "when this system's is older")
endif()
# The pinned Node.js (CorvabelNode.cmake), when the system's is too old,
# goes first on the PATH of npm and of the tools it runs.
set(_frontend_env)
if(CORVABEL_NODE_PATH_PREFIX)
  set(_frontend_env "${CMAKE_COMMAND}" -E env --modify "PATH=path_list_prepend:${CORVABEL_NODE_PATH_PREFIX}" --)
endif()
add_custom_command(
  OUTPUT "${CORVABEL_FRONTEND_OUT}.stamp"
  COMMAND ${_frontend_env} "${CORVABEL_FRONTEND_DIR}/tools/build.sh" "${CORVABEL_FRONTEND_OUT}"
  COMMAND ${CMAKE_COMMAND} -E touch "${CORVABEL_FRONTEND_OUT}.stamp"
  DEPENDS ${CORVABEL_FRONTEND_SOURCES}
    "${CORVABEL_FRONTEND_DIR}/index.html"
    "${CORVABEL_FRONTEND_DIR}/package.json"
    "${CORVABEL_FRONTEND_DIR}/package-lock.json"
    "${CORVABEL_FRONTEND_DIR}/vite.config.ts"
    "${CORVABEL_FRONTEND_DIR}/tsconfig.json"
    "${CORVABEL_FRONTEND_DIR}/tools/build.sh"
  WORKING_DIRECTORY "${CORVABEL_FRONTEND_DIR}"
  COMMENT "Building the front end"
  USES_TERMINAL
  VERBATIM)
add_custom_target(corvabel_frontend_bundle DEPENDS "${CORVABEL_FRONTEND_OUT}.stamp")
