/* The change journal's platform calls, in one table, as SQLite's OS layer
 * keeps its system calls: each journal takes a copy when it opens, so a test
 * kit can put its own entries in (a countdown that fails the nth call, a
 * recorder) and the journal's code stays the same. Natively the entries are
 * the Win32 stand-in's, whose own call table fails and counts them; under
 * Windows kernel32's. Not part of the public header: it needs the
 * platform's types. */
#ifndef KESTROVAN_HOSTKIT_JOURNAL_CALLS_H
#define KESTROVAN_HOSTKIT_JOURNAL_CALLS_H

#ifdef _WIN32
#include <windows.h>
#else
#include "kvwin32.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvhk_file_calls {
    HANDLE(WINAPI *CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL(WINAPI *ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI *WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI *FlushFileBuffers)(HANDLE);
    BOOL(WINAPI *SetFilePointerEx)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
    BOOL(WINAPI *GetFileSizeEx)(HANDLE, PLARGE_INTEGER);
    BOOL(WINAPI *MoveFileExA)(LPCSTR, LPCSTR, DWORD);
    BOOL(WINAPI *CloseHandle)(HANDLE);
    HANDLE(WINAPI *GetProcessHeap)(void);
    LPVOID(WINAPI *HeapAlloc)(HANDLE, DWORD, SIZE_T);
    BOOL(WINAPI *HeapFree)(HANDLE, DWORD, LPVOID);
    DWORD(WINAPI *GetLastError)(void);
} kvhk_file_calls;

/* The platform's entries. */
void kvhk_journal_platform_calls(kvhk_file_calls *calls);

/* Journals opened from now on use `calls` (copied); NULL: the platform's.
 * For tests: set it while no other thread opens a journal. */
void kvhk_journal_use_calls(const kvhk_file_calls *calls);

#ifdef __cplusplus
}
#endif

#endif
