# Install rules: the library with its SONAME links, the public header, a
# pkg-config file, a CMake package (find_package(vellum) -> vellum::vellum),
# the licence files, and, through vellum_install_tool(), the command-line tool
# and its manual page. Everything goes to the GNU standard folders under the prefix.
include(CMakePackageConfigHelpers)

set(VELLUM_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/vellum" CACHE STRING
    "Folder for vellumConfig.cmake, relative to the prefix")
mark_as_advanced(VELLUM_INSTALL_CMAKEDIR)

install(TARGETS vellum EXPORT vellumTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The licence of vellum, and the copyright file and licence text of the font
# it embeds, which must travel with the font.
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES "${VELLUM_FONT_COPYRIGHT_FILE}" DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME Caladea-Regular.copyright)
install(FILES "${VELLUM_FONT_LICENSE_FILE}" DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME Apache-2.0)

# CMake package. The generated files locate the prefix from their own place,
# so `cmake --install --prefix P` and DESTDIR installs stay usable.
install(EXPORT vellumTargets
  NAMESPACE vellum::
  FILE vellumTargets.cmake
  DESTINATION ${VELLUM_INSTALL_CMAKEDIR})
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/vellumConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/vellumConfig.cmake"
  INSTALL_DESTINATION ${VELLUM_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/vellumConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/vellumConfig.cmake"
  "${PROJECT_BINARY_DIR}/vellumConfigVersion.cmake"
  DESTINATION ${VELLUM_INSTALL_CMAKEDIR})

# pkg-config file. It holds absolute paths, and the prefix is only final at
# install time (cmake --install --prefix), so it is written then.
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(_vellum_pc_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(_vellum_pc_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_vellum_pc_dest "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(_vellum_pc_dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(VELLUM_PC_LIBDIR [[${_vellum_pc_LIBDIR}]])
  set(VELLUM_PC_INCLUDEDIR [[${_vellum_pc_INCLUDEDIR}]])
  set(PROJECT_VERSION [[${PROJECT_VERSION}]])
  set(PROJECT_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  set(_pc \"\$ENV{DESTDIR}${_vellum_pc_dest}/vellum.pc\")
  message(STATUS \"Installing: \${_pc}\")
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/vellum.pc.in]] \"\${_pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_pc}\")
")

# vellum_install_tool(TARGET MANPAGE): the tool and its section-1 manual page.
# Outside the system library folders the tool finds the library through a
# run path relative to itself.
function(vellum_install_tool target manpage)
  set(_lib "${CMAKE_INSTALL_LIBDIR}")
  if(NOT IS_ABSOLUTE "${_lib}")
    set(_lib "${CMAKE_INSTALL_PREFIX}/${_lib}")
  endif()
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${_lib}" _system)
  if(_system EQUAL -1 AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
     AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    file(RELATIVE_PATH _rel "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/${_rel}")
  endif()
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES "${manpage}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# The Python package, when VELLUM_PYTHON_SITEDIR names a site folder (relative
# to the prefix, or absolute). Its _libpath.py, written at install time,
# records where the library went: as a path relative to the package when both
# lie under the prefix (the prefix can then move), else as an absolute path.
set(VELLUM_PYTHON_SITEDIR "" CACHE STRING
    "Python site folder for the vellum package (e.g. lib/python3/dist-packages); empty: not installed")
if(VELLUM_PYTHON_SITEDIR)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/vellum/"
          DESTINATION "${VELLUM_PYTHON_SITEDIR}/vellum"
          FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
  install(CODE "
    set(_site [[${VELLUM_PYTHON_SITEDIR}]])
    set(_libdir [[${CMAKE_INSTALL_LIBDIR}]])
    set(_relocatable TRUE)
    foreach(_v _site _libdir)
      if(IS_ABSOLUTE \"\${\${_v}}\")
        set(_relocatable FALSE)
      else()
        set(\${_v} \"\${CMAKE_INSTALL_PREFIX}/\${\${_v}}\")
      endif()
    endforeach()
    set(_lib \"\${_libdir}/$<TARGET_SONAME_FILE_NAME:vellum>\")
    if(_relocatable)
      file(RELATIVE_PATH _lib \"\${_site}/vellum\" \"\${_lib}\")
    endif()
    string(REPLACE [[\\]] [[\\\\]] _lib \"\${_lib}\")
    string(REPLACE [[']] [[\\']] _lib \"\${_lib}\")
    set(_out \"\$ENV{DESTDIR}\${_site}/vellum/_libpath.py\")
    message(STATUS \"Installing: \${_out}\")
    file(WRITE \"\${_out}\" \"# Written by cmake --install: where the library is (relative to this folder).\\nLIBRARY = '\${_lib}'\\n\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_out}\")
  ")
endif()
