# The Debian packages (cpack -G DEB): tagtrim, the programs; libtagtrim1,
# the shared library; libtagtrim-dev, what a program needs to build against
# it. Beside its own files each holds what Debian asks of a package: the
# copyright in the machine-readable format and a Debian changelog, and
# tagtrim the manual pages gzip-compressed. These make the install
# components "deb", "deb_library" and "deb_development", which a plain
# `cmake --install` leaves out.

set(TAGTRIM_MAINTAINER "tagtrim developers <developers@tagtrim.org>"
    CACHE STRING "Name and address in the Debian package's Maintainer field and changelog")
set(CPACK_PACKAGE_CONTACT "${TAGTRIM_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A Debian revision: without one the package counts as native, whose
# changelog Debian expects under another name. The first entry of
# packaging/changelog.Debian.in names the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# One package per group of install components.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL program deb library deb_library development deb_development)
set(CPACK_COMPONENT_PROGRAM_GROUP programs)
set(CPACK_COMPONENT_DEB_GROUP programs)
set(CPACK_COMPONENT_LIBRARY_GROUP runtime)
set(CPACK_COMPONENT_DEB_LIBRARY_GROUP runtime)
set(CPACK_COMPONENT_DEVELOPMENT_GROUP development)
set(CPACK_COMPONENT_DEB_DEVELOPMENT_GROUP development)
# Each package's description opens with its own summary line: the
# project's one is tagtrim's alone (see deb_config.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/deb_config.cmake)

# The programs link the passes statically, not libtagtrim: their
# dependencies are what dpkg-shlibdeps finds, libtagtrim1 not among them.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME tagtrim)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "${PROJECT_DESCRIPTION}\n${CPACK_PACKAGE_DESCRIPTION}")

# The shared library, with the shlibs file that makes programs built against
# it depend on libtagtrim1 of this version or later, and the ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtagtrim1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# (CPack takes these two for every package: only libtagtrim1 holds a
# shared library.)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/library/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "tagtrim's markup removal passes, as a shared library
libtagtrim removes opening font tags, </font>, <small>, <large>, </small> and
</large> from bytes in memory or from a stream fed in pieces, through a C
interface. This package holds the shared library, libtagtrim.so.1.")

# The header, the link for -ltagtrim, the static library and the files of
# pkg-config and CMake, for this very version of the shared library.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtagtrim-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libtagtrim1 (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "tagtrim's markup removal passes, development files
libtagtrim removes opening font tags, </font>, <small>, <large>, </small> and
</large> from bytes in memory or from a stream fed in pieces, through a C
interface. This package holds the header tagtrim.h, the static library and
the files of pkg-config and CMake.")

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
foreach(package tagtrim:deb libtagtrim1:deb_library libtagtrim-dev:deb_development)
  string(REPLACE ":" ";" package "${package}")
  list(GET package 0 name)
  list(GET package 1 component)
  install(FILES ${deb_dir}/copyright ${deb_dir}/gz/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component}
          EXCLUDE_FROM_ALL)
endforeach()
