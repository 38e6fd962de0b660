# Warning and sanitizer flags shared by every target of ours.
add_library(corvabel_build_flags INTERFACE)
target_compile_options(corvabel_build_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
# In a unity build every source is an included file, so GCC reports each type
# of an anonymous namespace used in a coroutine frame or template as if it
# came from a header; the non-unity build keeps the warning.
if(CMAKE_UNITY_BUILD)
  target_compile_options(corvabel_build_flags INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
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
