/* The change journal's platform calls, in one table, as SQLite's OS layer
 * keeps its system calls: each journal takes a copy when it opens, so a test
 * kit can put its own entries in (a countdown that fails the nth call, a
 * recorder) and the journal's code stays the same. Natively the entries are
 * the Win32 stand-in's, whose own call table fails and counts them; under
 * Windows kernel32's. The table's type is public (kvhk_journal_calls in
 * kestrovan/hostkit_journal.h); this header adds the platform's declarations
 * the journal calls them with, and the hooks of the project's own tests. */
#ifndef KESTROVAN_HOSTKIT_JOURNAL_CALLS_H
#define KESTROVAN_HOSTKIT_JOURNAL_CALLS_H

#if defined(_WIN32) && defined(__has_include)
#if __has_include(<windows.h>)
#define KVHK_HAVE_WINDOWS_H 1
#endif
#endif

#if defined(KVHK_HAVE_WINDOWS_H)
#include <windows.h>
#elif defined(_WIN32)
/* In the platform compiler's ABI without its SDK (clang in MSVC mode): the
 * few kernel32 declarations the journal needs, as the SDK has them. */
#include <stddef.h>
#define WINAPI __stdcall
#define KVHK_IMPORT __declspec(dllimport)
typedef void *HANDLE;
typedef int BOOL;
typedef unsigned long DWORD;
typedef long LONG;
typedef long long LONGLONG;
#if defined(_WIN64) /* ULONG_PTR, as the SDK has it */
typedef unsigned long long SIZE_T;
#else
typedef unsigned long SIZE_T;
#endif
typedef const char *LPCSTR;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *LPDWORD;
typedef struct _OVERLAPPED *LPOVERLAPPED;
typedef struct _SECURITY_ATTRIBUTES *LPSECURITY_ATTRIBUTES;
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
#define INVALID_HANDLE_VALUE ((HANDLE)(LONGLONG)-1)
#define GENERIC_READ 0x80000000ul
#define GENERIC_WRITE 0x40000000ul
#define FILE_SHARE_READ 0x1ul
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define FILE_ATTRIBUTE_NORMAL 0x80ul
#define FILE_BEGIN 0
#define FILE_END 2
#define MOVEFILE_REPLACE_EXISTING 0x1ul
#define MOVEFILE_WRITE_THROUGH 0x8ul
#define HEAP_ZERO_MEMORY 0x8ul
#define ERROR_FILE_NOT_FOUND 2ul
#define ERROR_SHARING_VIOLATION 32ul
#define ERROR_GEN_FAILURE 31ul
KVHK_IMPORT HANDLE WINAPI CreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
KVHK_IMPORT BOOL WINAPI ReadFile(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
KVHK_IMPORT BOOL WINAPI WriteFile(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
KVHK_IMPORT BOOL WINAPI FlushFileBuffers(HANDLE);
KVHK_IMPORT BOOL WINAPI SetFilePointerEx(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
KVHK_IMPORT BOOL WINAPI GetFileSizeEx(HANDLE, PLARGE_INTEGER);
KVHK_IMPORT BOOL WINAPI MoveFileExA(LPCSTR, LPCSTR, DWORD);
KVHK_IMPORT BOOL WINAPI CloseHandle(HANDLE);
KVHK_IMPORT HANDLE WINAPI GetProcessHeap(void);
KVHK_IMPORT LPVOID WINAPI HeapAlloc(HANDLE, DWORD, SIZE_T);
KVHK_IMPORT BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID);
KVHK_IMPORT DWORD WINAPI GetLastError(void);
KVHK_IMPORT void WINAPI Sleep(DWORD);
#else
#include "kvwin32.h"
#endif

#include "kestrovan/hostkit_journal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef kvhk_journal_calls kvhk_file_calls;

/* Journals opened from now on by kvhk_journal_open use `calls` (copied);
 * NULL: the platform's. For tests: set it while no other thread opens a
 * journal. */
void kvhk_journal_use_calls(const kvhk_file_calls *calls);

/* Rewrites the journal as one STATE now, as it does when it has grown: for
 * tests that put a rewrite anywhere in a sequence. */
int kvhk_journal_compact(kvhk_journal *journal);

#ifdef __cplusplus
}
#endif

#endif
