# Where an installed ZYLTORM puts its files (GNUInstallDirs, so --prefix and
# DESTDIR work as with any CMake project), and the one rule every program uses.
include(GNUInstallDirs)

# Installing and packaging take what is built and build nothing themselves
# (make install and make package build first): cpack in the package checks
# must not start a build of the tree while other tests run from it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Whatever a later rule installs without naming a component belongs to the
# runtime package rather than to none: a folder of its own is one line, e.g.
#   install(DIRECTORY web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/zyltorm/web)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

if(WIN32)
  # The Windows zip is one flat folder: the host copies the two DLLs beside its
  # own program or into its driver folder, and zylpoll.exe finds them beside it.
  set(ZYL_INSTALL_BINDIR .)
  set(ZYL_INSTALL_DRIVERDIR .)
else()
  set(ZYL_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  # The driver and the host log stand-in go to a folder of their own, not to the
  # system's library folder: a host loads them by path with dlopen, nothing links
  # them; libzyltorm.so and libmodrak.so carry no version in their names (hosts
  # open exactly these names), so they must not sit among the versioned
  # libraries that ldconfig manages; and libmodrak.so only stands in for the
  # host's own log library, which it must never shadow. The driver finds
  # libmodrak.so beside it (RUNPATH $ORIGIN), so the pair works wherever the
  # folder is: a prefix, a DESTDIR staging tree, an unpacked package.
  set(ZYL_INSTALL_DRIVERDIR ${CMAKE_INSTALL_LIBDIR}/zyltorm)
endif()
set(ZYL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/zyltorm)

# The lib folder relative to the programs' folder: an installed program finds
# the host library there whatever the prefix (and the host library the driver
# in zyltorm/ below it).
file(RELATIVE_PATH ZYL_BIN_TO_LIBDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})

# Installs a text that names the version (@PROJECT_VERSION@): a man page, a README.
function(zyl_install_versioned source destination component)
  configure_file(${PROJECT_SOURCE_DIR}/${source} ${PROJECT_BINARY_DIR}/${source} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${source} DESTINATION ${destination} COMPONENT ${component} ${ARGN})
endfunction()

# Installs a program to bin with its man page (man/NAME.1) and its bash
# completion (completions/NAME) when they exist. One line per program:
#   zyl_install_program(zylpoll)
function(zyl_install_program target)
  install(TARGETS ${target} RUNTIME DESTINATION ${ZYL_INSTALL_BINDIR} COMPONENT runtime)
  target_compile_definitions(${target} PRIVATE ZYL_VERSION="${PROJECT_VERSION}")
  if(WIN32)
    return()
  endif()
  # Libraries it links (the host library) from the lib folder of its own prefix.
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/${ZYL_BIN_TO_LIBDIR}")
  if(EXISTS ${PROJECT_SOURCE_DIR}/man/${target}.1)
    zyl_install_versioned(man/${target}.1 ${CMAKE_INSTALL_MANDIR}/man1 runtime)
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/completions/${target})
    install(FILES ${PROJECT_SOURCE_DIR}/completions/${target}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)
  endif()
endfunction()
