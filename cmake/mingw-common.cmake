# Shared by the MinGW-w64 toolchain files: they set KV_MINGW_PROCESSOR
# (i686 or x86_64) and include this. Programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KV_MINGW_PROCESSOR})
set(_kv_triple ${KV_MINGW_PROCESSOR}-w64-mingw32)

# The posix flavour: GoogleTest and std::thread need it; the DLL uses no threads.
set(CMAKE_C_COMPILER ${_kv_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_kv_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_kv_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_kv_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs carry their runtime (libstdc++, libgcc, winpthread) inside, so they
# run from the build tree with no DLL beside them but Kestrovan.dll. The DLL
# itself links with its own flags (module/CMakeLists.txt).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
