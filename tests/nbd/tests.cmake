# Tests of `kestrovan machine serve` with real NBD clients, and a Linux guest
# whose disk is a served machine. Native only; included from nbd/.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME kv_nbd_serve
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/nbd/serve_test.py
                 ${CMAKE_CURRENT_BINARY_DIR}/serve-test $<TARGET_FILE:kestrovan>)
set_tests_properties(kv_nbd_serve PROPERTIES TIMEOUT 300)

# A Linux guest under QEMU on a served machine; Debian's kernel and our
# initramfs are cached in build/native/guest.
add_test(NAME kv_guest
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/guest/guest_test.py
                 ${CMAKE_CURRENT_BINARY_DIR}/guest-test ${PROJECT_BINARY_DIR}/guest $<TARGET_FILE:kestrovan>
                 $<TARGET_FILE:kestrovan-nbd-planted>)
set_tests_properties(kv_guest PROPERTIES TIMEOUT 600 PROCESSORS 2)
