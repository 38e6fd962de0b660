# Finds the prebuilt DuckDB C library that scripts/install-deps unpacks into
# its cache folder. Defines DuckDB::duckdb.
include(CorvabelDepsCache)
corvabel_script_pin(_duckdb_version install-deps DUCKDB_VERSION)
corvabel_deps_cache_dirs(_duckdb_hints "duckdb-${_duckdb_version}")

find_path(DuckDB_INCLUDE_DIR duckdb.h HINTS ${_duckdb_hints} PATH_SUFFIXES include NO_DEFAULT_PATH)
find_library(DuckDB_LIBRARY duckdb HINTS ${_duckdb_hints} PATH_SUFFIXES lib NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(DuckDB REQUIRED_VARS DuckDB_LIBRARY DuckDB_INCLUDE_DIR
  VERSION_VAR _duckdb_version)

if(DuckDB_FOUND AND NOT TARGET DuckDB::duckdb)
  add_library(DuckDB::duckdb SHARED IMPORTED)
  set_target_properties(DuckDB::duckdb PROPERTIES
    IMPORTED_LOCATION "${DuckDB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${DuckDB_INCLUDE_DIR}"
    # The library is not installed system-wide: binaries find it through RUNPATH.
    IMPORTED_NO_SONAME ON)
endif()
