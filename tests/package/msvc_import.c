/* A host in the platform's main compiler's ABI (clang in MSVC mode, linked by
 * lld-link) that links the module at load time through Kestrovan.lib: the
 * loader resolves the imports by the names that library records, so a
 * decorated name (_VXCreateObject, VXCreateObject@12) fails the load on
 * Windows and aborts the first call under Wine. No C runtime; the exit code
 * is a mask of failed checks. */
#include <stdint.h>

__declspec(dllimport) uint32_t __cdecl VXCreateObject(uint32_t version, uint32_t interfaceId, void **creator);
__declspec(dllimport) int32_t __cdecl VXCanUnloadNow(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

typedef uint32_t(__stdcall *ReleaseFn)(void *self);

void __cdecl start(void) {
    void *creator = 0;
    unsigned failed = 0;
    if (VXCanUnloadNow() != 1) failed |= 1;
    if (VXCreateObject(0x10000, 0x16400, &creator) != 0 || creator == 0) {
        failed |= 2;
    } else {
        if (VXCanUnloadNow() != 0) failed |= 4;
        if ((*(ReleaseFn **)creator)[0](creator) != 0) failed |= 8; /* slot 0, Release */
        if (VXCanUnloadNow() != 1) failed |= 16;
    }
    if (VXCreateObject(0x10001, 0x16400, &creator) != 0x356402) failed |= 32;
    ExitProcess(failed);
}
