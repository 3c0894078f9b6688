# The package: find_package(Ferrowire) against an installed copy gives the libraries as
# Ferrowire::<name> (Ferrowire::Ferrowire: all of them) with their headers under
# include/ferrowire; pkg-config finds the same as "ferrowire". The licence is installed with
# them. The window layer and the programs are not part of it.
include(CMakePackageConfigHelpers)

add_library(ferrowire INTERFACE)
target_link_libraries(ferrowire INTERFACE ferrowire_endpoints ferrowire_p2p)
set_target_properties(ferrowire PROPERTIES EXPORT_NAME Ferrowire)
add_library(Ferrowire::Ferrowire ALIAS ferrowire)
install(TARGETS ferrowire EXPORT FerrowireTargets)

# A copy built with sanitizers needs them in the consumer's program too, compiled and linked:
# the headers' inline code and templates run in the consumer's own objects, and a thread
# sanitizer sees an ordering (a shared count released on one thread, the object destroyed on
# another) only when both sides are instrumented.
if(FERROWIRE_SANITIZE)
  string(REPLACE ";" "," _san "${FERROWIRE_SANITIZE}")
  target_compile_options(ferrowire_platform_rtl INTERFACE $<INSTALL_INTERFACE:-fsanitize=${_san}>)
  target_link_options(ferrowire_platform_rtl INTERFACE $<INSTALL_INTERFACE:-fsanitize=${_san}>)
endif()

install(EXPORT FerrowireTargets NAMESPACE Ferrowire::
  DESTINATION ${FERROWIRE_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/FerrowireConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/FerrowireConfig.cmake
  INSTALL_DESTINATION ${FERROWIRE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/FerrowireConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/FerrowireConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/FerrowireConfigVersion.cmake
  DESTINATION ${FERROWIRE_INSTALL_CMAKEDIR} COMPONENT Development)

# The licence goes with the package.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ferrowire COMPONENT Development)

# ferrowire.pc beside the CMake package, for builds that use pkg-config. Its paths are taken
# from where the file itself is found, so that the prefix can be chosen at install time.
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(FERROWIRE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(FERROWIRE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(FERROWIRE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}/ferrowire")
else()
  file(RELATIVE_PATH _up /root/${_pc_dir} /root)
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(FERROWIRE_PC_PREFIX "\${pcfiledir}/${_up}")
  set(FERROWIRE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(FERROWIRE_PC_INCLUDEDIR "\${prefix}/${FERROWIRE_INSTALL_INCLUDEDIR}")
endif()
# The standard the headers need, and the OpenSSL headers where the compiler does not look
# itself (OpenSSL is loaded at run time, never linked).
set(FERROWIRE_PC_CFLAGS " -std=c++20")
find_path(FERROWIRE_OPENSSL_INCLUDE_DIR openssl/ssl.h)
if(FERROWIRE_OPENSSL_INCLUDE_DIR AND
   NOT FERROWIRE_OPENSSL_INCLUDE_DIR IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
  string(APPEND FERROWIRE_PC_CFLAGS " -I${FERROWIRE_OPENSSL_INCLUDE_DIR}")
endif()
# Each library before those it uses; the resources are inside a shared foundation library.
set(_pc_libs endpoints p2p transport foundation resources platform_iocp platform_net platform_rtl)
# Static libraries need nettle and zlib in the program's link; shared ones carry them, so
# their users need no pkg-config file of either.
set(FERROWIRE_PC_REQUIRES_PRIVATE "Requires.private: nettle zlib\n")
if(BUILD_SHARED_LIBS)
  list(REMOVE_ITEM _pc_libs resources)
  set(FERROWIRE_PC_REQUIRES_PRIVATE "")
endif()
set(FERROWIRE_PC_LIBS "")
foreach(_lib IN LISTS _pc_libs)
  string(APPEND FERROWIRE_PC_LIBS " -lferrowire_${_lib}")
endforeach()
if(FERROWIRE_SANITIZE)
  string(REPLACE ";" "," _san "${FERROWIRE_SANITIZE}")
  string(APPEND FERROWIRE_PC_CFLAGS " -fsanitize=${_san}")
  string(APPEND FERROWIRE_PC_LIBS " -fsanitize=${_san}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ferrowire.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ferrowire.pc
  @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ferrowire.pc DESTINATION ${_pc_dir}
  COMPONENT Development)
