// Entry point of Kestrovan.dll. The DLL links without the C runtime's start-up
// code: nothing runs at load but this.
#include "frame/objects.h"

extern "C" BOOL WINAPI KestrovanDllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    else if (reason == DLL_PROCESS_DETACH) kv::DestroyModuleCreator();
    return TRUE;
}

// Abstract classes' tables name this; no pure slot is ever called, and one
// that were would stop at once rather than run on.
extern "C" void __cxa_pure_virtual() { __builtin_trap(); }
