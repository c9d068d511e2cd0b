/* kvprobe.dll: a tiny DLL whose every export is one system call made through
 * its own import table, as Kestrovan.dll makes them. The kit's tests patch
 * this DLL's imports and call it. */
#ifndef KVTK_PROBE_H
#define KVTK_PROBE_H

#include <windows.h>

#ifdef KVTK_PROBE_BUILD
#define KVTK_PROBE __declspec(dllexport)
#else
#define KVTK_PROBE __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* CreateFileA with no security attributes and no template. */
KVTK_PROBE HANDLE probe_open(const char *name, DWORD access, DWORD share, DWORD disposition, DWORD attributes);
KVTK_PROBE BOOL probe_close(HANDLE handle);
KVTK_PROBE BOOL probe_read(HANDLE file, void *buffer, DWORD size, DWORD *read);
KVTK_PROBE BOOL probe_write(HANDLE file, const void *buffer, DWORD size, DWORD *written);
KVTK_PROBE DWORD probe_seek(HANDLE file, LONG distance, LONG *high, DWORD method);
KVTK_PROBE BOOL probe_delete(const char *name);
/* DeviceIoControl, synchronous. */
KVTK_PROBE BOOL probe_control(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                              DWORD *returned);
KVTK_PROBE BOOL probe_free_space(const char *root, DWORD *sectorsPerCluster, DWORD *bytesPerSector);
KVTK_PROBE void probe_debug(const char *line);
/* HeapAlloc and HeapFree on the process heap. */
KVTK_PROBE void *probe_alloc(SIZE_T bytes);
KVTK_PROBE BOOL probe_free(void *block);

#ifdef __cplusplus
}
#endif

#endif /* KVTK_PROBE_H */
