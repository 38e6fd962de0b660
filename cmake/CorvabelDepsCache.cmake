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
