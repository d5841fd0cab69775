# Install rules: library with SONAME links, header, pkg-config and CMake package.
install(TARGETS vellum EXPORT vellumTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
