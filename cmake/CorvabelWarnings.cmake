# Warning and sanitizer flags shared by every target of ours.
add_library(corvabel_build_flags INTERFACE)
target_compile_options(corvabel_build_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
if(CORVABEL_WERROR)
  target_compile_options(corvabel_build_flags INTERFACE -Werror)
endif()
if(CORVABEL_SANITIZE)
  target_compile_options(corvabel_build_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(corvabel_build_flags INTERFACE -fsanitize=address,undefined)
endif()
# Keep absolute paths out of debug info and __FILE__ so another clone of the
# repository hits the same ccache entries.
target_compile_options(corvabel_build_flags INTERFACE
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")

# corvabel_library(<target> [STATIC|INTERFACE]) – common settings for a library
# whose public headers live in include/ and sources in src/.
function(corvabel_target_defaults target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE corvabel_build_flags)
  else()
    target_link_libraries(${target} PRIVATE corvabel_build_flags)
  endif()
endfunction()
