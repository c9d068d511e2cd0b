#define KVTK_PROBE_BUILD
#include "probe.h"

HANDLE probe_open(const char *name, DWORD access, DWORD share, DWORD disposition, DWORD attributes) {
    return CreateFileA(name, access, share, NULL, disposition, attributes, NULL);
}

BOOL probe_close(HANDLE handle) { return CloseHandle(handle); }

BOOL probe_read(HANDLE file, void *buffer, DWORD size, DWORD *read) {
    return ReadFile(file, buffer, size, read, NULL);
}

BOOL probe_write(HANDLE file, const void *buffer, DWORD size, DWORD *written) {
    return WriteFile(file, buffer, size, written, NULL);
}

DWORD probe_seek(HANDLE file, LONG distance, LONG *high, DWORD method) {
    return SetFilePointer(file, distance, high, method);
}

BOOL probe_delete(const char *name) { return DeleteFileA(name); }

BOOL probe_control(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned) {
    return DeviceIoControl(device, code, in, inSize, out, outSize, returned, NULL);
}

BOOL probe_free_space(const char *root, DWORD *sectorsPerCluster, DWORD *bytesPerSector) {
    DWORD freeClusters = 0, totalClusters = 0;
    return GetDiskFreeSpaceA(root, sectorsPerCluster, bytesPerSector, &freeClusters, &totalClusters);
}

void probe_debug(const char *line) { OutputDebugStringA(line); }

void *probe_alloc(SIZE_T bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }

BOOL probe_free(void *block) { return HeapFree(GetProcessHeap(), 0, block); }

/* The two exports by which the kit's C API knows a module for Kestrovan.dll;
 * never called. */
__declspec(dllexport) unsigned VXCreateObject(unsigned version, unsigned interfaceId, void **creator) {
    (void)version;
    (void)interfaceId;
    *creator = NULL;
    return 1;
}
__declspec(dllexport) int VXCanUnloadNow(void) { return 1; }
