# What an installed ZYLTORM offers to other builds (the headers, zyltorm.pc and
# the CMake package zyltorm), its documents, and the packages CPack makes of it.

# The host's C interface and the host log's, as zyltorm::headers.
add_library(zyltorm_headers INTERFACE)
target_include_directories(zyltorm_headers INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                                     $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(zyltorm_headers PROPERTIES EXPORT_NAME headers)
install(TARGETS zyltorm_headers EXPORT zyltormTargets)
# The C++ host library is linked into the Windows programs, so the zip has no
# use for its header.
if(WIN32)
  set(ZYL_INSTALLED_HEADERS PATTERN "*.h")
else()
  set(ZYL_INSTALLED_HEADERS PATTERN "*.h" PATTERN "*.hpp")
endif()
install(DIRECTORY include/zyltorm DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
        FILES_MATCHING ${ZYL_INSTALLED_HEADERS})

if(WIN32)
  zyl_install_versioned(packaging/README-windows.txt . runtime RENAME README.txt)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT runtime)
else()
  install(FILES LICENSE README.md CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
  # The pages the README links to, beside it, so that its links hold in the package too.
  install(DIRECTORY docs DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime
          FILES_MATCHING PATTERN "*.md" PATTERN "*.json" PATTERN "*.yml")
  install(FILES tools/zylsim/examples/plant.json DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/zylsim
          COMPONENT runtime)
  install(FILES tools/zylpoll/examples/furnace.json DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/zylpoll
          COMPONENT runtime)
  zyl_install_versioned(man/zyltorm.3 ${CMAKE_INSTALL_MANDIR}/man3 dev)

  # zyltorm.pc and the CMake package find everything relative to where they
  # are installed, so a prefix copied or unpacked elsewhere still works.
  file(RELATIVE_PATH ZYL_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" ZYL_PC_TO_PREFIX "${ZYL_PC_TO_PREFIX}")
  configure_file(cmake/zyltorm.pc.in zyltorm.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zyltorm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

  include(CMakePackageConfigHelpers)
  install(EXPORT zyltormTargets NAMESPACE zyltorm:: DESTINATION ${ZYL_INSTALL_CMAKEDIR} COMPONENT dev)
  configure_package_config_file(cmake/zyltormConfig.cmake.in zyltormConfig.cmake
    INSTALL_DESTINATION ${ZYL_INSTALL_CMAKEDIR} PATH_VARS ZYL_INSTALL_DRIVERDIR)
  write_basic_package_version_file(zyltormConfigVersion.cmake COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zyltormConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zyltormConfigVersion.cmake
          DESTINATION ${ZYL_INSTALL_CMAKEDIR} COMPONENT dev)
endif()

# make package: cpack in the build folder.
set(CPACK_PACKAGE_NAME zyltorm)
set(CPACK_PACKAGE_VENDOR "ZYLTORM developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_COMPONENTS_ALL runtime dev)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime dev)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # A packager of their own sets ZYL_DEB_MAINTAINER (cmake -D) to their name and address.
  set(ZYL_DEB_MAINTAINER "ZYLTORM developers <zyltorm-developers@example.org>" CACHE STRING
      "The Maintainer field of the .deb packages: a name and an address")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZYL_DEB_MAINTAINER}")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME zyltorm)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION comm)
  # The first line is the package's synopsis.
  string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "Bisync ASCII serial driver for SCADA hosts, with its tools\n"
    "The driver library a SCADA host loads to read and write process values in\n"
    "instruments over the Bisync ASCII protocol, the host log stand-in beside it,\n"
    "the C++ host library, zylpoll (reads and writes instruments from a shell),\n"
    "zylsim (an instrument simulator on a pseudo-terminal) and zylgate (a gateway\n"
    "service: instruments polled into an SQLite history, served over HTTP, MQTT,\n"
    "Modbus TCP and Prometheus metrics, with a systemd unit and a web page).")
  # zylgate's configuration under /etc is the administrator's: an upgrade keeps
  # their edits (dpkg asks before it replaces a changed one).
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb/conffiles "/etc/zylgate/zylgate.toml\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb/conffiles)
  # The Python package it carries needs python3, its pytest plugin pytest; the
  # driver and the tools need neither.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS python3)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS python3-pytest)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME zyltorm-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
    "Bisync ASCII serial driver for SCADA hosts: development files\n"
    "The headers of the host interface and of the C++ host library, zyltorm.pc and\n"
    "the CMake package zyltorm, for building hosts of the ZYLTORM driver.")
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # The packages' dependencies from the libraries their programs need; the
  # driver's folder is private, so its libmodrak.so is found there.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CPACK_PACKAGING_INSTALL_PREFIX}/${ZYL_INSTALL_DRIVERDIR})
endif()
include(CPack)
