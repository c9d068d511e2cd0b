// Win32 stand-in for non-Windows builds: the types, constants and calls that
// the module and its tests use, with the platform's observable behaviour.
// Written from what callers expect of each call; test controls live in
// kvwin32_test.h. Usable from C as well (the host library is plain C).
#pragma once

#ifdef __cplusplus
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#define KV_PLATFORM_API extern "C" __attribute__((visibility("default")))
#else
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#define KV_PLATFORM_API extern __attribute__((visibility("default")))
#endif

#define WINAPI
#define CALLBACK
#define __stdcall
#define __cdecl
#define __thiscall

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef void *HANDLE;
typedef void *HINSTANCE;
typedef HINSTANCE HMODULE;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef char CHAR;
typedef const char *LPCSTR;
typedef char *LPSTR;
typedef DWORD *LPDWORD;
typedef LONG *PLONG;
typedef size_t SIZE_T;

typedef struct OVERLAPPED OVERLAPPED;
typedef OVERLAPPED *LPOVERLAPPED;
typedef struct SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;

// A 64-bit file offset or size; the platform's also has the halves unnamed.
typedef union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;
typedef LARGE_INTEGER *PLARGE_INTEGER;

#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_FILE_ATTRIBUTES ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)0xFFFFFFFF)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_WRITE_FAULT 29
#define ERROR_READ_FAULT 30
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
// Added with the stand-in's implementation: answers the platform gives (see
// platform/README.md for where each was observed).
#define ERROR_NOT_SAME_DEVICE 17
#define ERROR_BAD_DEV_TYPE 66
#define ERROR_DISK_FULL 112
#define ERROR_INVALID_NAME 123
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_DIRECTORY 267
#define ERROR_NOACCESS 998
#define ERROR_INVALID_USER_BUFFER 1784

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x1u
#define FILE_ATTRIBUTE_HIDDEN 0x2u
#define FILE_ATTRIBUTE_SYSTEM 0x4u
#define FILE_ATTRIBUTE_DIRECTORY 0x10u
#define FILE_ATTRIBUTE_ARCHIVE 0x20u
#define FILE_ATTRIBUTE_NORMAL 0x80u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

#define FSCTL_SET_COMPRESSION 0x9C040u
#define COMPRESSION_FORMAT_NONE 0
#define COMPRESSION_FORMAT_DEFAULT 1
#define COMPRESSION_FORMAT_LZNT1 2

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define HEAP_ZERO_MEMORY 0x8u

#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_WRITE_THROUGH 0x8u

KV_PLATFORM_API DWORD GetLastError(void);
KV_PLATFORM_API void SetLastError(DWORD error);

KV_PLATFORM_API LONG InterlockedIncrement(LONG volatile *target);
KV_PLATFORM_API LONG InterlockedDecrement(LONG volatile *target);
KV_PLATFORM_API LONG InterlockedExchange(LONG volatile *target, LONG value);
KV_PLATFORM_API LONG InterlockedCompareExchange(LONG volatile *target, LONG exchange, LONG comparand);

KV_PLATFORM_API void OutputDebugStringA(LPCSTR text);
KV_PLATFORM_API BOOL DisableThreadLibraryCalls(HMODULE module);

KV_PLATFORM_API HANDLE GetProcessHeap(void);
KV_PLATFORM_API LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
KV_PLATFORM_API BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

KV_PLATFORM_API HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);
KV_PLATFORM_API BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
KV_PLATFORM_API BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                               LPOVERLAPPED overlapped);
KV_PLATFORM_API DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
KV_PLATFORM_API DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
KV_PLATFORM_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER position, DWORD method);
KV_PLATFORM_API BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
KV_PLATFORM_API BOOL FlushFileBuffers(HANDLE file);
// MOVEFILE_WRITE_THROUGH returns once the move is on the disk: here, the
// folder that holds the new name is flushed.
KV_PLATFORM_API BOOL MoveFileExA(LPCSTR existing, LPCSTR replacement, DWORD flags);
KV_PLATFORM_API BOOL DeleteFileA(LPCSTR name);
KV_PLATFORM_API BOOL CloseHandle(HANDLE object);
KV_PLATFORM_API DWORD GetFileAttributesA(LPCSTR name);
KV_PLATFORM_API BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);
KV_PLATFORM_API BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                     LPDWORD returned, LPOVERLAPPED overlapped);
KV_PLATFORM_API BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                                       LPDWORD freeClusters, LPDWORD totalClusters);

// The platform C runtime's counted formatting: at most count characters, a
// terminator only when there is room, -1 when the text was cut. Understands
// the I64 size prefix (%I64u, %I64d, %I64x).
KV_PLATFORM_API int _vsnprintf(char *buffer, size_t count, const char *format, va_list args);
