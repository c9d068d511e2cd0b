# The package for hosts, one per architecture (kestrovan-<version>-win32 from
# the i686 build, -win64 from the x86-64 one), laid out by `cmake --install`
# (./kv package zips each):
#
#   bin/Kestrovan.dll
#   bin/Kestrovan.dll.debug            its symbols and DWARF (the DLL links to it)
#   bin/kestrovan.exe.debug            the tool's, split off the same way
#   bin/kestrovan.exe                  the tool: explain, size, check, demo
#   include/kestrovan/                 the public headers, the test kit's among them
#   lib/libKestrovan.dll.a             import library for MinGW
#   lib/Kestrovan.lib                  import library for the platform's main compiler
#   lib/Kestrovan.def
#   lib/libkestrovan_testkit.a         the test kit (kestrovan/testkit.h)
#   bin/KestrovanTestKit.dll           the test kit as a DLL, with lib/KestrovanTestKit.lib (the
#                                      platform's main compiler), lib/libKestrovanTestKit.dll.a
#                                      (MinGW) and lib/KestrovanTestKit.def
#   lib/libkestrovan_hostkit.a         the host library (kestrovan/hostkit.h), with
#                                      lib/kestrovan_hostkit.lib (the platform's main compiler);
#                                      its bit kernels alone in lib/libkestrovan_hostkit_bits.a and
#                                      lib/kestrovan_hostkit_bits.lib
#   bin/kestrovan_hostkit.dll          the host library as a DLL, with lib/libkestrovan_hostkit_dll.a
#                                      (MinGW), lib/kestrovan_hostkit_dll.lib (the platform's main
#                                      compiler) and lib/kestrovan_hostkit.def
#   lib/cmake/Kestrovan/               find_package(Kestrovan): Kestrovan::Kestrovan, Kestrovan::TestKit,
#                                      Kestrovan::HostKit, Kestrovan::HostKitBits
#   lib/pkgconfig/                     kestrovan.pc, kestrovan-testkit.pc, kestrovan-hostkit.pc,
#                                      kestrovan-hostkit-bits.pc
#   share/doc/kestrovan/               the host's guide, the driver's contract, the machine's and the
#                                      backup repository's pages, CHANGELOG, README, LICENSE, the
#                                      sample host
#
# Everything is relative to the prefix, so the folder works wherever it is
# unpacked. Windows build only.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(KV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrovan)

# hostkit_reasons.def is the list the host library's header takes its reasons from.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kestrovan DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.def")
# Public headers generated at configure time (include/CMakeLists.txt) go
# beside the written ones.
if(DEFINED KV_PUBLIC_INCLUDE)
  install(DIRECTORY ${KV_PUBLIC_INCLUDE}/kestrovan DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
endif()

install(EXPORT KestrovanTargets NAMESPACE Kestrovan:: DESTINATION ${KV_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestrovanConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/KestrovanConfig.cmake
  INSTALL_DESTINATION ${KV_CMAKE_PACKAGE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
# The binary interface holds within a major version; the version file also
# refuses a consumer of another pointer size.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/KestrovanConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/KestrovanConfig.cmake
  ${PROJECT_BINARY_DIR}/package/KestrovanConfigVersion.cmake DESTINATION ${KV_CMAKE_PACKAGE_DIR})

foreach(pc kestrovan kestrovan-testkit kestrovan-hostkit kestrovan-hostkit-bits)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

set(KV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kestrovan)
# The documents sit side by side in the package, so the README's links to
# docs/NAME become NAME; every document it links comes along (the package
# test follows each link).
file(READ ${PROJECT_SOURCE_DIR}/README.md kv_readme)
string(REPLACE "](docs/" "](" kv_readme "${kv_readme}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/README.md CONTENT "${kv_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md ${PROJECT_SOURCE_DIR}/docs/driver-contract.md
  ${PROJECT_SOURCE_DIR}/docs/machine.md ${PROJECT_SOURCE_DIR}/docs/backup-repository.md
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_BINARY_DIR}/package/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${KV_DOC_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples DESTINATION ${KV_DOC_DIR})

# For ./kv package: the folder's name, from the project's version and the
# architecture.
file(WRITE ${PROJECT_BINARY_DIR}/package/name ${KV_PACKAGE_NAME})

add_subdirectory(${PROJECT_SOURCE_DIR}/tests/package ${PROJECT_BINARY_DIR}/tests/package)
