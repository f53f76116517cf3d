# What `cmake --install` puts in place besides the binaries, and the Debian package that
# `cpack -G DEB` builds from it.
include(GNUInstallDirs)

set(resources ${PROJECT_SOURCE_DIR}/resources)

# The man pages and the Debian changelog, compressed as Debian installs them (-n: no time stamp,
# so builds repeat).
find_program(GZIP_PROGRAM gzip REQUIRED)
function(quillmere_gzip source output)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${output}.tmp
    COMMAND ${GZIP_PROGRAM} -9 -n -c ${output}.tmp > ${output}
    COMMAND ${CMAKE_COMMAND} -E remove ${output}.tmp
    DEPENDS ${source}
    VERBATIM)
endfunction()

set(manPages quillmere-mix)
if(QUILLMERE_APP)
  list(APPEND manPages quillmere)
endif()
set(compressed "")
foreach(page ${manPages})
  quillmere_gzip(${resources}/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  list(APPEND compressed ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

# Who answers for the package: the packager's own name and address when they set them for
# Debian's tools, else the project's.
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(maintainerDefault "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(maintainerDefault "The Quillmere developers <maintainers@users.noreply.c-seed-cd2bdfa8.example>")
endif()
set(QUILLMERE_PACKAGE_MAINTAINER "${maintainerDefault}" CACHE STRING
    "Maintainer field of the Debian package and its changelog")
configure_file(${resources}/debian/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
quillmere_gzip(${CMAKE_BINARY_DIR}/doc/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
list(APPEND compressed ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_target(compressed_docs ALL DEPENDS ${compressed})
install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz ${resources}/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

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
# dpkg keeps the description's lines as they are: wrapped here below 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "\
Quillmere mixes several photos into one picture: the per-channel average,
at each pixel the whole pixel of the input with the smallest or the largest
r+g+b, or the input nearest to mid-grey. A small window takes dropped files;
quillmere-mix does the same from a terminal and can stream long stacks.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLMERE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The runtime dependencies come from the libraries the binaries link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# "Open folder" falls back to xdg-open when no file manager answers over D-Bus.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
include(CPack)
