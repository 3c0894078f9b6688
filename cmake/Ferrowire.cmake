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
# clang checks the libraries' lock annotations (which lock guards what, which functions need it
# held); the test programs take locks in ways the analysis cannot follow and are not checked.
set(FERROWIRE_LIBRARY_WARNINGS ${FERROWIRE_WARNINGS})
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND FERROWIRE_LIBRARY_WARNINGS -Wthread-safety)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A library's sources are compiled in batches (below), each included into one file: GCC then
  # takes a class of a source that holds a member of a type local to that source for a header's
  # class, which the warning is for.
  list(APPEND FERROWIRE_LIBRARY_WARNINGS -Wno-subobject-linkage)
endif()

if(FERROWIRE_SANITIZE)
  string(REPLACE ";" "," _san "${FERROWIRE_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_san})
endif()

# clang links with lld where it is installed: the sanitizer builds' programs are large and
# static, and lld links them several times faster than the system's linker.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  find_program(FERROWIRE_LLD ld.lld)
  if(FERROWIRE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

include(GNUInstallDirs)
# Installed headers keep the paths the tree's own code includes them by ("lib/foundation/...",
# "platform/rtl/..."), below include/ferrowire, which is the include root of the installed
# targets.
set(FERROWIRE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ferrowire)
set(FERROWIRE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ferrowire)

# A shared library's SONAME carries the major and minor version: the library promises no binary
# compatibility between minor versions.
set(FERROWIRE_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

# ferrowire_library(<target> [DEPS ...] [PRIVATE_DEPS ...] [NO_INSTALL])
# Builds every .cpp of the calling folder into one library whose include root is the
# repository root, so headers are included as "lib/foundation/vxrBase_Helpers.h". The library
# is shared with BUILD_SHARED_LIBS (versioned, with its SONAME), else static; a NO_INSTALL
# library, which only the tree's own programs use, is always static. Its users are compiled as
# C++20 at least, inside the tree and out of it. Unless NO_INSTALL is given, the library and the
# headers of its folder (and of its subfolders) are installed and exported as
# Ferrowire::<target without "ferrowire_">; the same name is an alias inside the tree.
#
# A library's sources are compiled in batches of eight, one compiler run a batch: the headers
# they share are read, and the templates they use are compiled, once a batch instead of once a
# file, which halves what the libraries cost to build (FERROWIRE_UNITY_BUILD=OFF compiles file by
# file). Names local to a source file are therefore unique within its library.
option(FERROWIRE_UNITY_BUILD "Compile each library's sources in batches" ON)
function(ferrowire_library target)
  cmake_parse_arguments(FW "NO_INSTALL" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(FW_NO_INSTALL)
    add_library(${target} STATIC ${_sources})
  else()
    add_library(${target} ${_sources})
    # Installed shared, it finds the package's other libraries beside itself ($ORIGIN), in any
    # prefix: a program names only the libraries it calls (linkers that link --as-needed drop
    # the others), and the loader reaches the rest through the ones it named.
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION} SOVERSION ${FERROWIRE_SOVERSION} INSTALL_RPATH "\$ORIGIN")
  endif()
  if(FERROWIRE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<INSTALL_INTERFACE:${FERROWIRE_INSTALL_INCLUDEDIR}>)
  target_compile_options(${target} PRIVATE ${FERROWIRE_LIBRARY_WARNINGS})
  target_link_libraries(${target} PUBLIC ${FW_DEPS} PRIVATE ${FW_PRIVATE_DEPS})
  if(NOT FW_NO_INSTALL)
    ferrowire_install_library(${target})
    file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/
      DESTINATION ${FERROWIRE_INSTALL_INCLUDEDIR}/${_folder}
      COMPONENT Development FILES_MATCHING PATTERN "*.h")
  endif()
endfunction()

# Installs and exports a library target of the package under its short name.
function(ferrowire_install_library target)
  string(REGEX REPLACE "^ferrowire_" "" _name ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${_name})
  add_library(Ferrowire::${_name} ALIAS ${target})
  install(TARGETS ${target} EXPORT FerrowireTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
      NAMELINK_COMPONENT Development
    INCLUDES DESTINATION ${FERROWIRE_INSTALL_INCLUDEDIR})
endfunction()
