# Cross-build for 64-bit Windows (x86-64) with Debian's MinGW-w64; programs run under Wine.
set(KV_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
