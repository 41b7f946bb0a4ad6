# libtagtrim: the passes and their stream behind a C interface
# (include/tagtrim.h.in), as a shared library exporting that interface alone
# and as a static one, both made of the objects the programs link, plus the
# interface's own. Linux only for now: on Windows it is not built.

configure_file(${PROJECT_SOURCE_DIR}/include/tagtrim.h.in
               ${PROJECT_BINARY_DIR}/include/tagtrim.h @ONLY)

add_library(tagtrim_library_objects OBJECT src/library.cpp)
target_include_directories(tagtrim_library_objects PUBLIC ${PROJECT_BINARY_DIR}/include)
target_compile_definitions(tagtrim_library_objects PRIVATE TAGTRIM_BUILDING)
target_link_libraries(tagtrim_library_objects PRIVATE tagtrim_file_objects tagtrim_warnings)
target_compile_options(tagtrim_library_objects PRIVATE $<$<CXX_COMPILER_ID:GNU,Clang>:-fno-semantic-interposition>)
set_target_properties(tagtrim_library_objects PROPERTIES POSITION_INDEPENDENT_CODE ON
                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

include(GNUInstallDirs)
set(library_objects $<TARGET_OBJECTS:tagtrim_library_objects>
    $<TARGET_OBJECTS:tagtrim_file_objects> $<TARGET_OBJECTS:tagtrim_strip_objects>
    $<TARGET_OBJECTS:tagtrim_sys>)
set(library_includes $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Only tagtrim_* is exported, in one version node; the rest of the objects'
# symbols (the passes' C++ names, the C++ runtime's inline code) stay inside.
set(version_script ${PROJECT_SOURCE_DIR}/packaging/library/tagtrim.map)
add_library(tagtrim_shared SHARED ${library_objects})
target_include_directories(tagtrim_shared INTERFACE ${library_includes})
target_link_libraries(tagtrim_shared PRIVATE Threads::Threads)
target_link_options(tagtrim_shared PRIVATE -Wl,--version-script=${version_script} -Wl,--gc-sections)
# Every symbol resolved at link time, but where a sanitizer is compiled in:
# its runtime comes with the program that loads the library.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  target_link_options(tagtrim_shared PRIVATE -Wl,--no-undefined)
endif()
set_target_properties(tagtrim_shared PROPERTIES
  OUTPUT_NAME tagtrim VERSION ${PROJECT_VERSION} SOVERSION 1
  LINK_DEPENDS ${version_script} EXPORT_NAME tagtrim)
add_library(tagtrim::tagtrim ALIAS tagtrim_shared)

add_library(tagtrim_static STATIC ${library_objects})
target_include_directories(tagtrim_static INTERFACE ${library_includes})
# The C++ runtime named too, for a project in C alone, whose linker is C's.
target_link_libraries(tagtrim_static INTERFACE Threads::Threads stdc++ m)
set_target_properties(tagtrim_static PROPERTIES OUTPUT_NAME tagtrim EXPORT_NAME tagtrim_static)
add_library(tagtrim::tagtrim_static ALIAS tagtrim_static)

# Installed as the components "library" (the shared library and its soname
# link) and "development" (the header, the static library, the link for
# -ltagtrim, pkg-config's and CMake's files); the .deb of the programs holds
# neither.
include(CMakePackageConfigHelpers)
install(TARGETS tagtrim_shared EXPORT tagtrim_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
                NAMELINK_COMPONENT development)
install(TARGETS tagtrim_static EXPORT tagtrim_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/include/tagtrim.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tagtrim)
install(EXPORT tagtrim_targets NAMESPACE tagtrim:: FILE tagtrim-targets.cmake
        DESTINATION ${cmake_dir} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/library/tagtrim-config.cmake.in
  ${PROJECT_BINARY_DIR}/library/tagtrim-config.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/library/tagtrim-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/library/tagtrim-config.cmake
        ${PROJECT_BINARY_DIR}/library/tagtrim-config-version.cmake
        DESTINATION ${cmake_dir} COMPONENT development)

# pkg-config: the C++ runtime and threads as the static library's own
# needs, for `pkg-config --static`.
# The prefix is found from where the file is, so that an install under
# another prefix (cmake --install --prefix) finds its own files.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(pc_prefix "\${pcfiledir}/${pc_up}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/library/tagtrim.pc.in
               ${PROJECT_BINARY_DIR}/library/tagtrim.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/library/tagtrim.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
