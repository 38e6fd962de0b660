# Every external library the project uses, found once for all folders.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(pugixml REQUIRED)
find_package(benchmark QUIET)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec libbrotlicommon)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
# GLib names the user's folders (Downloads) as the desktop does.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
# The desktop's Secret Service (the user's keyring) for values marked secret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
find_package(DuckDB QUIET)

# Standalone asio (header-only).
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET asio::asio)
  add_library(asio::asio INTERFACE IMPORTED)
  set_target_properties(asio::asio PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ASIO_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "ASIO_STANDALONE;ASIO_NO_DEPRECATED"
    INTERFACE_LINK_LIBRARIES Threads::Threads)
endif()

if(CORVABEL_BUILD_APP)
  pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKITGTK IMPORTED_TARGET webkit2gtk-4.1)
  # GModule's flags export every symbol of the program (16,000 of them) for
  # GtkBuilder's signal lookup by name, which the window does not use: the
  # loader would map and search that table at every start.
  foreach(_gtk_target PkgConfig::GTK3 PkgConfig::WEBKITGTK)
    if(TARGET ${_gtk_target})
      get_target_property(_gtk_options ${_gtk_target} INTERFACE_LINK_OPTIONS)
      if(_gtk_options)
        list(REMOVE_ITEM _gtk_options "-Wl,--export-dynamic")
        set_target_properties(${_gtk_target} PROPERTIES INTERFACE_LINK_OPTIONS "${_gtk_options}")
      endif()
    endif()
  endforeach()
endif()
