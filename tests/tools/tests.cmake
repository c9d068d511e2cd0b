# Tests of the `kestrovan` command, included from tools/CMakeLists.txt: the
# logic on its own (both builds), and the built program run as a user runs it.
set(KV_TOOL_TESTS ${PROJECT_SOURCE_DIR}/tests/tools)

add_executable(kv_tool_tests ${KV_TOOL_TESTS}/tool_logic_test.cpp)
target_link_libraries(kv_tool_tests PRIVATE kvtool ${KV_GTEST})

# The backup repository, its checksums and restores, without a machine.
add_executable(kv_backup_core_tests ${KV_TOOL_TESTS}/backup_core_test.cpp)
target_link_libraries(kv_backup_core_tests PRIVATE kvtool ${KV_GTEST})

find_package(Python3 COMPONENTS Interpreter)

# The simulated machine: processes sharing its driver, killed ones included.
# It starts itself again as the child processes, and loads the module from
# beside itself.
add_executable(kv_machine_tests ${KV_TOOL_TESTS}/machine_test.cpp)
if(KV_WINDOWS)
  target_link_libraries(kv_machine_tests PRIVATE kvtool gtest)
  kv_windows_test(kv_machine_tests)
  # Drive M: of the prefix is the root folder of the machine the module test uses.
  set_property(TEST kv_machine_tests APPEND PROPERTY ENVIRONMENT
               KV_WINE_MACHINE=${PROJECT_BINARY_DIR}/machine-test/root
               KV_MACHINE_TEST_DIR=${PROJECT_BINARY_DIR}/machine-test)
  set_property(TEST kv_machine_tests APPEND PROPERTY RESOURCE_LOCK wine_drive_m)
else()
  target_link_libraries(kv_machine_tests PRIVATE kvtool GTest::gtest)
  set_target_properties(kv_machine_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  add_dependencies(kv_machine_tests Kestrovan)
  add_test(NAME kv_machine_tests COMMAND kv_machine_tests)
endif()

if(KV_WINDOWS)
  kv_windows_test(kv_tool_tests)
  kv_windows_test(kv_backup_core_tests)
  # The demo under Wine against the real DLL: it checks its own extents and
  # exits 1 on any mismatch; the JSON is checked once more from outside.
  set(kv_tool_exe $<TARGET_FILE:kestrovan>)
  add_test(NAME kv_tool_demo COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${kv_tool_exe} demo --size 1G --trace
           WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  set(kv_tool_wine_tests kv_tool_demo)
  if(Python3_FOUND)
    add_test(NAME kv_tool_demo_json
             COMMAND ${Python3_EXECUTABLE} ${KV_TOOL_TESTS}/check_demo_json.py ${CMAKE_CURRENT_BINARY_DIR}/json-check
                     ${kv_tool_exe} ${CMAKE_CROSSCOMPILING_EMULATOR})
    list(APPEND kv_tool_wine_tests kv_tool_demo_json)
    # The same runs on both builds give the same JSON and the same picture.
    # ./kv test builds the native tree first; without it the test is skipped.
    set(KV_NATIVE_KESTROVAN ${PROJECT_SOURCE_DIR}/build/native/bin/kestrovan
        CACHE FILEPATH "the native build's kestrovan, which the Windows demo is compared with")
    add_test(NAME kv_tool_matches_native
             COMMAND ${Python3_EXECUTABLE} ${KV_TOOL_TESTS}/compare_builds.py ${CMAKE_CURRENT_BINARY_DIR}/compare
                     ${KV_NATIVE_KESTROVAN} ${kv_tool_exe} ${CMAKE_CROSSCOMPILING_EMULATOR})
    set_tests_properties(kv_tool_matches_native PROPERTIES SKIP_RETURN_CODE 77)
    list(APPEND kv_tool_wine_tests kv_tool_matches_native)
    # Outputs that would cost a file: refused, or failed with the file as it was.
    add_test(NAME kv_tool_outputs
             COMMAND ${Python3_EXECUTABLE} ${KV_TOOL_TESTS}/check_outputs.py ${CMAKE_CURRENT_BINARY_DIR}/outputs
                     ${kv_tool_exe} ${CMAKE_CROSSCOMPILING_EMULATOR})
    list(APPEND kv_tool_wine_tests kv_tool_outputs)
    # kestrovan check against the kit's driver and each of its reply faults.
    add_test(NAME kv_tool_check COMMAND ${Python3_EXECUTABLE} ${KV_TOOL_TESTS}/check_driver.py ${kv_tool_exe}
                                        ${CMAKE_CROSSCOMPILING_EMULATOR})
    list(APPEND kv_tool_wine_tests kv_tool_check)
  endif()
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # Every Wine program shares the one folder behind Q:.
    set_tests_properties(${kv_tool_wine_tests} PROPERTIES FIXTURES_REQUIRED wine_prefix
                         ENVIRONMENT KV_BUILD_DIR=${PROJECT_BINARY_DIR} RESOURCE_LOCK wine_drive_q)
  endif()
else()
  add_test(NAME kv_tool_tests COMMAND kv_tool_tests)
  add_test(NAME kv_backup_core_tests COMMAND kv_backup_core_tests)

  add_executable(kv_tool_command_tests ${KV_TOOL_TESTS}/tool_command_test.cpp)
  target_link_libraries(kv_tool_command_tests PRIVATE kvtool ${KV_GTEST})
  target_compile_definitions(kv_tool_command_tests PRIVATE KV_TOOL_PATH="$<TARGET_FILE:kestrovan>")
  find_package(PNG REQUIRED)
  target_link_libraries(kv_tool_command_tests PRIVATE PNG::PNG)
  add_dependencies(kv_tool_command_tests kestrovan)
  add_test(NAME kv_tool_command_tests COMMAND kv_tool_command_tests)

  if(Python3_FOUND)
    add_test(NAME kv_tool_demo_json
             COMMAND ${Python3_EXECUTABLE} ${KV_TOOL_TESTS}/check_demo_json.py ${CMAKE_CURRENT_BINARY_DIR}/json-check
                     $<TARGET_FILE:kestrovan>)
    add_test(NAME kv_tool_outputs
             COMMAND ${Python3_EXECUTABLE} ${KV_TOOL_TESTS}/check_outputs.py ${CMAKE_CURRENT_BINARY_DIR}/outputs
                     $<TARGET_FILE:kestrovan>)
    add_test(NAME kv_tool_check COMMAND ${Python3_EXECUTABLE} ${KV_TOOL_TESTS}/check_driver.py
                                        $<TARGET_FILE:kestrovan>)
    # ./kv's own command line, where it answers without building.
    add_test(NAME kv_command_line COMMAND ${Python3_EXECUTABLE} ${KV_TOOL_TESTS}/check_kv.py ${PROJECT_SOURCE_DIR}/kv)
  endif()
endif()

# Backups killed at random points, each followed by a backup and a restore
# compared with the machine's image. It starts the real tool from beside
# itself and loads the module from there.
add_executable(kv_backup_kill_tests ${KV_TOOL_TESTS}/backup_kill_test.cpp)
set_target_properties(kv_backup_kill_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
add_dependencies(kv_backup_kill_tests kestrovan)
if(KV_WINDOWS)
  target_link_libraries(kv_backup_kill_tests PRIVATE kvtool gtest)
  kv_windows_test(kv_backup_kill_tests)
  # Drive M: of the prefix is the root folder of the loop's machine.
  set_property(TEST kv_backup_kill_tests APPEND PROPERTY ENVIRONMENT
               KV_WINE_MACHINE=${PROJECT_BINARY_DIR}/kill-test/machine/root
               KV_KILL_TEST_DIR=${PROJECT_BINARY_DIR}/kill-test)
  set_property(TEST kv_backup_kill_tests APPEND PROPERTY RESOURCE_LOCK wine_drive_m)
else()
  target_link_libraries(kv_backup_kill_tests PRIVATE kvtool GTest::gtest)
  add_test(NAME kv_backup_kill_tests COMMAND kv_backup_kill_tests)
endif()
