# The desktop window over the application library: the front end built by
# Vite (cmake/CorvabelFrontend.cmake) and embedded (Brotli) in the program,
# the shell adapter, and the `corvabel` executable's window entry. Included
# from app/CMakeLists.txt only when the window is part of the build.

webview_embed_assets(corvabel_frontend_assets
  DIRECTORY "${CORVABEL_FRONTEND_OUT}"
  FUNCTION corvabel_frontend_assets
  DEPENDS "${CORVABEL_FRONTEND_OUT}.stamp")
# The bundle is the top folder's target (cmake/CorvabelFrontend.cmake).
add_dependencies(corvabel_frontend_assets corvabel_frontend_bundle)

add_library(corvabel_desktop STATIC
  src/shell/app_context.cpp
  src/shell/desktop.cpp)
target_include_directories(corvabel_desktop PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(corvabel_desktop
  PUBLIC corvabel_app_lib platform_webview
  PRIVATE corvabel_frontend_assets PkgConfig::GTK3)
corvabel_target_defaults(corvabel_desktop)

target_link_libraries(corvabel PRIVATE corvabel_desktop)
target_compile_definitions(corvabel PRIVATE CORVABEL_WITH_WINDOW=1)
target_include_directories(corvabel PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)

corvabel_add_test(corvabel_desktop_tests
  SOURCES tests/shell/app_context_test.cpp
  LIBS corvabel_desktop
  LABEL unit)
target_include_directories(corvabel_desktop_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
