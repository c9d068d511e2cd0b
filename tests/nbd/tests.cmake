# Tests of `kestrovan machine serve` with real NBD clients, and a Linux guest
# whose disk is a served machine. Native only; included from nbd/.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME kv_nbd_serve
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/nbd/serve_test.py
                 ${CMAKE_CURRENT_BINARY_DIR}/serve-test $<TARGET_FILE:kestrovan>)
set_tests_properties(kv_nbd_serve PROPERTIES TIMEOUT 300)
