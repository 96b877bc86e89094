# Installation: the header, the library with its SONAME links, the reader driver, the tools,
# a pkg-config file and a CMake package giving quorvane::quorvane.
include(CMakePackageConfigHelpers)

install(FILES ${CMAKE_SOURCE_DIR}/include/quorvane.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quorvane EXPORT quorvaneTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS zrpcscdrv EXPORT quorvaneTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(tool qvtool qvcard)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Installed programs find the library and the driver in the lib folder beside them.
set_target_properties(quorvane PROPERTIES INSTALL_RPATH "$ORIGIN")
foreach(tool qvtool qvcard)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
endforeach()

install(EXPORT quorvaneTargets NAMESPACE quorvane::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvane)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/quorvaneConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/quorvaneConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvane)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/quorvaneConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/quorvaneConfig.cmake
              ${CMAKE_BINARY_DIR}/quorvaneConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvane)

# The pkg-config file finds the prefix from its own place, so the tree can be relocated.
file(RELATIVE_PATH QV_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QV_PC_TO_PREFIX "${QV_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/quorvane.pc.in ${CMAKE_BINARY_DIR}/quorvane.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quorvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The PKCS #11 module where Debian's p11-kit looks for modules (lib/<multiarch>/pkcs11, under
# any prefix, as the architecture's triplet is known whatever prefix the tree was configured
# for), and its p11-kit .module file (DATADIR/p11-kit/modules) naming it by its full path, so
# that `p11-kit list-modules` and every p11-kit client find the token. The .module file is
# written at install time, when the prefix is known, and installed with file(INSTALL) so that
# DESTDIR applies and install_manifest.txt lists it.
if(TARGET quorvane-pkcs11)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(QV_PKCS11_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkcs11)
  else()
    set(QV_PKCS11_DIR ${CMAKE_INSTALL_LIBDIR}/pkcs11)
  endif()
  install(TARGETS quorvane-pkcs11 LIBRARY DESTINATION ${QV_PKCS11_DIR})
  # The module finds the library in LIBDIR, wherever that lies from the module's folder.
  file(RELATIVE_PATH qv_module_to_libdir "/prefix/${QV_PKCS11_DIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  string(REGEX REPLACE "/$" "" qv_module_to_libdir "${qv_module_to_libdir}")
  set_target_properties(quorvane-pkcs11 PROPERTIES INSTALL_RPATH "$ORIGIN/${qv_module_to_libdir}")
  install(CODE "
    set(qv_module_path \"\${CMAKE_INSTALL_PREFIX}/${QV_PKCS11_DIR}/libquorvane-pkcs11.so\")
    set(qv_module_file \"${CMAKE_BINARY_DIR}/p11-kit/quorvane.module\")
    file(WRITE \"\${qv_module_file}\"
         \"# The quorvane card token (installed with the quorvane library).\\nmodule: \${qv_module_path}\\n\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/p11-kit/modules\"
         TYPE FILE FILES \"\${qv_module_file}\")")
endif()
