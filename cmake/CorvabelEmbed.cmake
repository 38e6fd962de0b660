# corvabel_embed_text(<target> <input file> <C++ namespace> <variable>)
#
# Compiles the bytes of <input file> into <target> as
#   namespace <C++ namespace> { extern const std::string_view <variable>; }
# The generated source is rebuilt whenever the input changes, so a checked-in
# data file and the library that carries it never drift apart.
set(CORVABEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake)

function(corvabel_embed_text target input namespace variable)
  get_filename_component(input_abs ${input} ABSOLUTE)
  get_filename_component(input_name ${input} NAME)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${input_name}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input_abs} -DOUTPUT=${output} -DNAMESPACE=${namespace}
            -DVARIABLE=${variable} -P ${CORVABEL_EMBED_SCRIPT}
    DEPENDS ${input_abs} ${CORVABEL_EMBED_SCRIPT}
    COMMENT "Embedding ${input_name}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
