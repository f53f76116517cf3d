# What `cmake --install` puts in place besides the binaries, and the Debian package that
# `cpack -G DEB` builds from it.
include(GNUInstallDirs)

set(resources ${PROJECT_SOURCE_DIR}/resources)

# The man page, compressed as Debian installs man pages (-n: no time stamp, so builds repeat).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(manPage ${CMAKE_BINARY_DIR}/man/quillmere-mix.1.gz)
add_custom_command(
  OUTPUT ${manPage}
  COMMAND ${CMAKE_COMMAND} -E copy ${resources}/quillmere-mix.1 ${CMAKE_BINARY_DIR}/man/
  COMMAND ${GZIP_PROGRAM} -9 -n -f ${CMAKE_BINARY_DIR}/man/quillmere-mix.1
  DEPENDS ${resources}/quillmere-mix.1
  VERBATIM)
add_custom_target(man_page ALL DEPENDS ${manPage})
install(FILES ${manPage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(QUILLMERE_APP)
  install(FILES ${resources}/quillmere.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${resources}/io.github.quillmere.quillmere.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  foreach(size 16 32 48 128 256)
    install(FILES ${resources}/quillmere-${size}.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
      RENAME quillmere.png)
  endforeach()
  install(FILES ${resources}/quillmere.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mixes two or more photos into one")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmere mixes several photos into one picture: the per-channel average, the darkest or \
the brightest input at each pixel, or the input nearest to mid-grey. A small window takes \
dropped files; quillmere-mix does the same from a terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Quillmere developers")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The runtime dependencies come from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
