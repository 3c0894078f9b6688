# ferrowire_embed_layout(<target> <file>...): embeds each window layout file into target as a
# resource named by its file name (found without regard to case), where the window that names
# it finds it when it is created. Relative paths are taken from the calling folder.
function(ferrowire_embed_layout target)
  foreach(_file IN LISTS ARGN)
    get_filename_component(_path ${_file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(_name ${_path} NAME)
    set(_out ${CMAKE_CURRENT_BINARY_DIR}/layouts/${target}_${_name}.cpp)
    add_custom_command(
      OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DFILE=${_path} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedLayout.cmake
      DEPENDS ${_path} ${PROJECT_SOURCE_DIR}/cmake/EmbedLayout.cmake
      COMMENT "Embedding the window layout ${_name}")
    target_sources(${target} PRIVATE ${_out})
  endforeach()
endfunction()
