# The Debian package (cpack -G DEB). Beside the program's files it holds
# what Debian asks of a package: the manual pages gzip-compressed, the
# copyright in the machine-readable format and a Debian changelog. These make
# the install component "deb", which a plain `cmake --install` leaves out.

set(TAGTRIM_MAINTAINER "tagtrim developers <developers@tagtrim.org>"
    CACHE STRING "Name and address in the Debian package's Maintainer field and changelog")
set(CPACK_PACKAGE_CONTACT "${TAGTRIM_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A Debian revision: without one the package counts as native, whose
# changelog Debian expects under another name. The first entry of
# packaging/changelog.Debian.in names the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# One package, of the program and the Debian files.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL program deb)

set(deb_dir ${PROJECT_BINARY_DIR}/deb)

# LICENSE in the machine-readable format: its copyright line as the field,
# the rest as the license text, each line indented and an empty one a ".".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "^[^\n]*\n\nCopyright \\(c\\) ([^\n]*)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE: expected a title, a copyright line and the license text")
endif()
set(TAGTRIM_COPYRIGHT "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" license)
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " license "${license}")
set(TAGTRIM_LICENSE_TEXT " ${license}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${deb_dir}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in ${deb_dir}/changelog.Debian @ONLY)

# gzip -9n: no name and no time stamp inside, so that the bytes depend on
# the content alone.
find_program(TAGTRIM_GZIP gzip REQUIRED)
set(compressed)
foreach(file ${PROJECT_SOURCE_DIR}/docs/tagtrim.1 ${PROJECT_SOURCE_DIR}/docs/tagtrim-batch.1
             ${deb_dir}/changelog.Debian)
  get_filename_component(name ${file} NAME)
  add_custom_command(OUTPUT ${deb_dir}/gz/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${file} ${deb_dir}/gz/${name}
    COMMAND ${TAGTRIM_GZIP} -9nf ${deb_dir}/gz/${name}
    DEPENDS ${file}
    VERBATIM)
  list(APPEND compressed ${deb_dir}/gz/${name}.gz)
endforeach()
add_custom_target(tagtrim_deb_files ALL DEPENDS ${compressed})

install(FILES ${deb_dir}/gz/tagtrim.1.gz ${deb_dir}/gz/tagtrim-batch.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_dir}/copyright ${deb_dir}/gz/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/tagtrim COMPONENT deb EXCLUDE_FROM_ALL)
