# Project-wide compile settings and the helper that declares one library per folder.

set(FERROWIRE_WARNINGS -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false -Wrestrict and -Wstringop-overflow hits inside std::string and
  # std::vector once it inlines them at -O3.
  list(APPEND FERROWIRE_WARNINGS -Wno-restrict -Wno-stringop-overflow)
endif()
if(FERROWIRE_WERROR)
  list(APPEND FERROWIRE_WARNINGS -Werror)
endif()

if(FERROWIRE_SANITIZE)
  string(REPLACE ";" "," _san "${FERROWIRE_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_san})
endif()

# ferrowire_library(<target> [DEPS ...] [PRIVATE_DEPS ...])
# Builds every .cpp of the calling folder into one static library whose include root is the
# repository root, so headers are included as "lib/foundation/vxrBase_Helpers.h".
function(ferrowire_library target)
  cmake_parse_arguments(FW "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${FERROWIRE_WARNINGS})
  target_link_libraries(${target} PUBLIC ${FW_DEPS} PRIVATE ${FW_PRIVATE_DEPS})
endfunction()
