# The CMake package: find_package(Ferrowire) against an installed copy gives the libraries as
# Ferrowire::<name> (Ferrowire::Ferrowire: all of them) with their headers under
# include/ferrowire. The window layer and the programs are not part of it.
include(CMakePackageConfigHelpers)

add_library(ferrowire INTERFACE)
target_link_libraries(ferrowire INTERFACE ferrowire_endpoints ferrowire_p2p)
set_target_properties(ferrowire PROPERTIES EXPORT_NAME Ferrowire)
add_library(Ferrowire::Ferrowire ALIAS ferrowire)
install(TARGETS ferrowire EXPORT FerrowireTargets)

# A copy built with sanitizers needs them at the consumer's link too.
if(FERROWIRE_SANITIZE)
  string(REPLACE ";" "," _san "${FERROWIRE_SANITIZE}")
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
