# The folders where scripts/install-deps may have unpacked `name` (for
# example "duckdb-1.4.4"), in the order it picks its cache: CORVABEL_DEPS_CACHE,
# then XDG_CACHE_HOME's corvabel-deps, then ~/.cache/corvabel-deps.
function(corvabel_deps_cache_dirs out name)
  set(dirs)
  if(DEFINED ENV{CORVABEL_DEPS_CACHE})
    list(APPEND dirs "$ENV{CORVABEL_DEPS_CACHE}/${name}")
  endif()
  if(DEFINED ENV{XDG_CACHE_HOME})
    list(APPEND dirs "$ENV{XDG_CACHE_HOME}/corvabel-deps/${name}")
  endif()
  list(APPEND dirs "$ENV{HOME}/.cache/corvabel-deps/${name}")
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()

# The value of the pin `name` ("NAME=\"value\"" at the start of a line) in
# scripts/`script`: each pinned version is written once, in the script that
# fetches it, and the build reads it from there.
function(corvabel_script_pin out script name)
  file(STRINGS "${CMAKE_SOURCE_DIR}/scripts/${script}" _line REGEX "^${name}=\"[^\"]+\"" LIMIT_COUNT 1)
  if(NOT _line MATCHES "^${name}=\"([^\"]+)\"")
    message(FATAL_ERROR "scripts/${script} pins no ${name}")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
