# Install rules and packages. On Linux: bin/korval-updater, bin/korval-publish and
# share/man/man1/korval-updater.1, packaged by `cpack -G DEB`. On Windows: a .zip that
# holds the one executable and the README.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "korval")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "korval-updater brings the SD card of an FPGA board in step with the catalog its update server publishes for one architecture, and keeps itself current. korval-publish turns a folder into the static tree such a server serves.")
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS korval-updater RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME "${PROJECT_NAME}-${PROJECT_VERSION}-${KORVAL_OS}-${KORVAL_ARCH}")
else()
  install(TARGETS korval-updater korval-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${KORVAL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_GENERATOR DEB)
  # <name>_<version>-<release>_<architecture>.deb, as Debian names its packages.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "korval maintainers <maintainers@korval.invalid>")
  # Depends from the libraries the executables are linked with (libcurl, OpenSSL's
  # libcrypto, zlib when linked, fmt, the C and C++ runtimes), by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
