# The load tests under ThreadSanitizer, in the clang build (tests/fuzz is its
# project): the stand-in and the module as shared libraries, as in the native
# build, so that the test loads and unloads the module itself.
find_package(GTest REQUIRED)
set(KV_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer -g)

add_library(kvtsan_win32 SHARED ${KV_PLATFORM_SOURCES})
target_include_directories(kvtsan_win32 PUBLIC ${KV_ROOT}/platform)
target_compile_options(kvtsan_win32 PRIVATE ${KV_TSAN_FLAGS} -fvisibility=hidden)
target_link_options(kvtsan_win32 PRIVATE -fsanitize=thread)
set_target_properties(kvtsan_win32 PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(kvtsan_win32 PRIVATE Threads::Threads)

add_library(kvtsan_module SHARED ${KV_MODULE_SOURCES})
target_include_directories(kvtsan_module PRIVATE ${KV_ROOT} ${KV_ROOT}/include)
target_compile_options(kvtsan_module PRIVATE ${KV_TSAN_FLAGS} ${KV_MODULE_FLAGS})
target_compile_definitions(kvtsan_module PRIVATE KESTROVAN_BUILDING_MODULE)
target_link_options(kvtsan_module PRIVATE -fsanitize=thread)
set_target_properties(kvtsan_module PROPERTIES CXX_VISIBILITY_PRESET hidden)
target_link_libraries(kvtsan_module PRIVATE kvtsan_win32)

add_executable(kv_load_tests_tsan ${KV_ROOT}/tests/load/load_test.cpp ${KV_DRIVER_SOURCES})
target_include_directories(kv_load_tests_tsan PRIVATE ${KV_ROOT} ${KV_ROOT}/include)
target_compile_options(kv_load_tests_tsan PRIVATE ${KV_TSAN_FLAGS})
target_link_options(kv_load_tests_tsan PRIVATE -fsanitize=thread)
target_compile_definitions(kv_load_tests_tsan PRIVATE KV_MODULE_PATH="$<TARGET_FILE:kvtsan_module>")
target_link_libraries(kv_load_tests_tsan PRIVATE kvtsan_win32 GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
add_dependencies(kv_load_tests_tsan kvtsan_module)
# Any report fails the run.
add_test(NAME kv_load_tests_tsan COMMAND kv_load_tests_tsan)
set_tests_properties(kv_load_tests_tsan PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:exitcode=66"
  TIMEOUT 600)
