# webview_embed_assets(<target> DIRECTORY <built folder> FUNCTION <name> DEPENDS <stamp or target...>)
# Adds a static library <target> whose one source, generated at build time,
# holds every file of <built folder> Brotli-compressed, returned by
# `std::span<const platform::webview::EmbeddedAsset> <name>()`. DEPENDS names
# what produces the folder (a stamp file or target), so the table is rebuilt
# after the folder changes.
function(webview_embed_assets target)
  cmake_parse_arguments(E "" "DIRECTORY;FUNCTION" "DEPENDS" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND webview_embed_assets "${E_DIRECTORY}" "${out}" "${E_FUNCTION}"
    DEPENDS webview_embed_assets ${E_DEPENDS}
    COMMENT "Embedding ${E_DIRECTORY}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC platform_webview)
  # Generated literals are long by design.
  target_compile_options(${target} PRIVATE -Wno-overlength-strings)
  corvabel_target_defaults(${target})
endfunction()
