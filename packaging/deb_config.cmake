# Read by cpack: for the Debian packages, no summary line common to all of
# them (CPack would put the project's before each description); each
# description opens with its own.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
