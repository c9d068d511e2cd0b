# The clang tree (build/clang, CMakePresets.json's "clang"): the main project
# configured with KV_CLANG_TREE, which compiles only what these need:
#  - the libFuzzer targets (-fsanitize=fuzzer,address,undefined), and
#  - the load tests under ThreadSanitizer (tests/load).
# The module sources, the Win32 stand-in and the reference driver are compiled
# again with those flags; the public headers come from include/ as in every tree.
set(KV_ROOT ${PROJECT_SOURCE_DIR})
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "the clang tree needs clang (libFuzzer): -DCMAKE_CXX_COMPILER=clang++")
endif()
enable_testing()
add_subdirectory(${KV_ROOT}/include ${CMAKE_BINARY_DIR}/include-rules)
include_directories(${KV_PUBLIC_INCLUDE})

file(GLOB KV_MONITOR_SOURCES CONFIGURE_DEPENDS ${KV_ROOT}/monitor/*.cpp ${KV_ROOT}/monitor/*/*.cpp)
set(KV_MODULE_SOURCES ${KV_ROOT}/module/exports.cpp ${KV_ROOT}/frame/trace.cpp ${KV_MONITOR_SOURCES})
file(GLOB KV_PLATFORM_SOURCES CONFIGURE_DEPENDS ${KV_ROOT}/platform/*.cpp)
set(KV_DRIVER_SOURCES ${KV_ROOT}/refdriver/monitor_driver.cpp ${KV_ROOT}/refdriver/bitmap_bits.cpp
    ${KV_ROOT}/refdriver/low_memory.cpp
    ${KV_ROOT}/hostkit/bitmap.c ${KV_ROOT}/hostkit/tiers.c ${KV_ROOT}/hostkit/portable.c ${KV_ROOT}/hostkit/x86.c)
set(KV_MODULE_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)
find_package(Threads REQUIRED)

# ---- fuzzing ---------------------------------------------------------------
set(KV_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                  -fno-sanitize=vptr -fno-omit-frame-pointer -g)

add_library(kvfuzz_core STATIC ${KV_MODULE_SOURCES} ${KV_PLATFORM_SOURCES} ${KV_DRIVER_SOURCES})
target_include_directories(kvfuzz_core PUBLIC ${KV_ROOT} ${KV_ROOT}/include ${KV_ROOT}/platform)
target_compile_options(kvfuzz_core PUBLIC ${KV_FUZZ_FLAGS})
set_source_files_properties(${KV_MODULE_SOURCES} TARGET_DIRECTORY kvfuzz_core
  PROPERTIES COMPILE_OPTIONS "${KV_MODULE_FLAGS}" COMPILE_DEFINITIONS KESTROVAN_BUILDING_MODULE)
target_link_libraries(kvfuzz_core PUBLIC Threads::Threads)

# Each target runs in ctest for a bounded time from the seeds in the tree; new
# inputs go to the build tree, never into the tree's corpus.
set(KV_FUZZ_SECONDS 15 CACHE STRING "seconds per fuzz target in ctest")
# Inputs longer than these add steps, not new paths. Leaks are checked by the
# targets themselves (handles and heap blocks after every input); libFuzzer's
# own leak pass after each input would cost more than the input.
set(KV_FUZZ_ARGS_operations -max_len=256 -detect_leaks=0)
set(KV_FUZZ_ARGS_paths -max_len=400 -detect_leaks=0)
foreach(name operations paths)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE kvfuzz_core)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${work} ${CMAKE_CURRENT_BINARY_DIR}/findings)
  add_test(NAME kv_fuzz_${name}
    COMMAND fuzz_${name} ${KV_FUZZ_ARGS_${name}} -max_total_time=${KV_FUZZ_SECONDS} -print_final_stats=1
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/findings/${name}- ${work}
            ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  set_tests_properties(kv_fuzz_${name} PROPERTIES TIMEOUT 300)
endforeach()

# ---- load under ThreadSanitizer --------------------------------------------
if(EXISTS ${KV_ROOT}/tests/load/tsan.cmake)
  include(${KV_ROOT}/tests/load/tsan.cmake)
endif()
