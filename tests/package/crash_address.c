/* Prints where the loader put Kestrovan.dll and where one of its functions
 * lies, as a crash dump names them: the module's base and an address inside
 * it. The package test symbolizes that address with Kestrovan.dll.debug as
 * the host's guide tells. */
#include <inttypes.h>
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv) {
    HMODULE dll = LoadLibraryA(argc > 1 ? argv[1] : "Kestrovan.dll");
    FARPROC create = dll != NULL ? GetProcAddress(dll, "VXCreateObject") : NULL;
    if (create == NULL) {
        printf("cannot load the module (error %lu)\n", (unsigned long)GetLastError());
        return 1;
    }
    /* An address a few bytes into the function, as a fault inside it would be. */
    /* 64-bit values: a 64-bit process may load the module above 4 GiB. */
    printf("base 0x%" PRIx64 " address 0x%" PRIx64 "\n", (uint64_t)(UINT_PTR)dll, (uint64_t)((UINT_PTR)create + 4));
    return 0;
}
