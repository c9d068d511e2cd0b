# Cross-build for 32-bit Windows with Debian's MinGW-w64; programs run under Wine.
set(KV_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
