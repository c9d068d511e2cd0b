// The platform: the system headers on Windows, our stand-in elsewhere.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#include <stdio.h> // _vsnprintf
#else
#include "kvwin32.h"
#endif

namespace kv {

// Heap blocks of the process heap; null on failure, never an exception.
inline void *AllocateBytes(SIZE_T bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }
// Zeroed by the heap: a large block comes as fresh zero pages, where a memset
// would touch every page before the first use.
inline void *AllocateZeroedBytes(SIZE_T bytes) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes); }
inline void FreeBytes(void *block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

inline bool HoldsHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

} // namespace kv
