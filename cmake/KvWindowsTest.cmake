# kv_windows_test(<target> [ARGS args...]): one ctest entry for one Windows
# test program.
#
# The program goes next to Kestrovan.dll (bin/), where LoadLibrary and the
# loader find the DLL, and ctest runs it under Wine through the emulator
# (scripts/wine-run), after the fixture `wine_prefix` has made the build
# tree's Wine prefix and emptied drive Q:. Every Wine process has a start-up
# cost: one entry per program, never one per test case. Programs link
# -static (the toolchain file), so no runtime DLL has to lie beside them.
#
# Drive Q: is one folder for the whole prefix, and a test empties it when it
# mounts its volume: programs that use it must not run at the same time. Every
# program registered here holds the lock ${KV_WINE_VOLUME_LOCK}; a Windows
# test added some other way that touches Q: must take it too
# (RESOURCE_LOCK ${KV_WINE_VOLUME_LOCK}). Each program takes well under a
# second, so running them one after another costs little.
include_guard(GLOBAL)

set(KV_WINE_VOLUME_LOCK wine_drive_q)

function(kv_windows_test target)
  cmake_parse_arguments(PARSE_ARGV 1 KVT "" "" "ARGS")
  set(bin ${PROJECT_BINARY_DIR}/bin)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${bin})
  add_test(NAME ${target} COMMAND ${target} ${KVT_ARGS} WORKING_DIRECTORY ${bin})
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return() # a native Windows build runs the programs directly
  endif()

  # The fixture, made with the first Windows test. Setup: creating a prefix
  # takes ten seconds or more on a new machine; it also starts the Wine
  # session that the programs share. Cleanup ends that session.
  get_property(have_fixture GLOBAL PROPERTY KV_WINE_PREFIX_FIXTURE)
  if(NOT have_fixture)
    set_property(GLOBAL PROPERTY KV_WINE_PREFIX_FIXTURE ON)
    set(wine_run ${PROJECT_SOURCE_DIR}/scripts/wine-run)
    add_test(NAME wine_prefix COMMAND ${wine_run} --setup ${PROJECT_BINARY_DIR})
    add_test(NAME wine_session_end COMMAND ${wine_run} --teardown ${PROJECT_BINARY_DIR})
    set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
    set_tests_properties(wine_session_end PROPERTIES FIXTURES_CLEANUP wine_prefix TIMEOUT 60)
  endif()

  # A test that loads the DLL must not run against a stale one.
  if(TARGET Kestrovan)
    add_dependencies(${target} Kestrovan)
  endif()
  # A program that dies of an exception under Wine may still exit with 0
  # (seen after the kit's tests had run): Wine's crash report fails the test.
  set_tests_properties(${target} PROPERTIES
    FIXTURES_REQUIRED wine_prefix
    RESOURCE_LOCK ${KV_WINE_VOLUME_LOCK}
    ENVIRONMENT KV_BUILD_DIR=${PROJECT_BINARY_DIR}
    FAIL_REGULAR_EXPRESSION "Unhandled exception: ")
endfunction()
