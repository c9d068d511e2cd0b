/* Kestrovan.dll host interface.
 *
 * Two views of the same binary interface:
 *  - a C view: explicit tables of function pointers with their calling
 *    conventions (VxCreatorVtbl, VxDiskMonitorVtbl), and call macros
 *    (VxDiskMonitor_OpenVolume(m, path), ...) that hide how the member slots
 *    are declared;
 *  - a C++ view: abstract classes whose virtual tables have exactly the same
 *    slots (IVXCommon, IVxCreator, CVxBaseCreator<>, IDiskMonitor).
 *
 * Slot 3 is the object's deleting destructor as the platform's main compiler
 * lays it out: one entry, thiscall, a 32-bit flags argument (bit 0: free the
 * memory). It is declared as an ordinary virtual function because GCC's
 * virtual destructors take two slots and would move every later slot.
 * Hosts release objects with Release (slot 0), never through slot 3.
 *
 * Threads: VXCreateObject, VXCanUnloadNow, AddRef, Release and the creator's
 * GetInterfaceId and CreateInstance may run on any threads at once (several
 * threads may share the one creator). The other operations of one monitor run
 * on one thread at a time; separate monitors share nothing.
 *
 * Member slots in the C view on 32-bit Windows: Microsoft's compiler takes
 * __thiscall only on member functions, and GCC warns about it elsewhere. A
 * __fastcall function whose second argument is an unused 32-bit value passes
 * the object in ECX and the rest on the stack, callee-popped: exactly a
 * thiscall. So the C view declares those slots that way (the VX_EDX_PARAM
 * parameter) and calls pass VX_EDX_ARG; the call macros do it for you.
 * x86-64 Windows has one calling convention: there the convention macros,
 * VX_EDX_PARAM and VX_EDX_ARG are empty, and the tables hold the same slots
 * in the same order, eight bytes each.
 *
 * Result codes (VX_E_*) and their texts: kestrovan/codes.h, included below.
 * The version of the headers: kestrovan/version.h.
 */
#ifndef KESTROVAN_KESTROVAN_H
#define KESTROVAN_KESTROVAN_H

#include <stddef.h>
#include <stdint.h>

#include "kestrovan/version.h"

/* A process loads the DLL of its own architecture; both are named
 * Kestrovan.dll:
 *   x86 (32-bit)  the PE32 DLL, package kestrovan-<version>-win32;
 *   x86-64        the PE32+ DLL, package kestrovan-<version>-win64.
 * There is none for any other Windows architecture (ARM64 and ARM64EC
 * included). */
#if defined(_WIN32) && !(defined(__i386__) || defined(_M_IX86)) &&                                     \
    !((defined(__x86_64__) || defined(_M_X64)) && !defined(_M_ARM64EC) && !defined(__arm64ec__))
#error "Kestrovan.dll exists for x86 processes (the PE32 DLL, package kestrovan-<version>-win32) and x86-64 processes (the PE32+ DLL, package kestrovan-<version>-win64) only"
#endif

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define VX_STDCALL __stdcall
#define VX_THISCALL __thiscall
#define VX_CDECL __cdecl
#define VX_C_MEMBERCALL __fastcall
#define VX_EDX_PARAM , uint32_t unusedEdx
#define VX_EDX_ARG , 0u
#else /* x86-64 Windows and the stand-in: one calling convention */
#define VX_STDCALL
#define VX_THISCALL
#define VX_CDECL
#define VX_C_MEMBERCALL
#define VX_EDX_PARAM
#define VX_EDX_ARG
#endif

/* The two exports, for load-time linking against an import library. The
 * module's own build defines KESTROVAN_BUILDING_MODULE (exports through its
 * .def file). */
#if defined(_WIN32) && !defined(KESTROVAN_BUILDING_MODULE)
#define VX_API __declspec(dllimport)
#elif defined(_WIN32)
#define VX_API
#elif defined(__GNUC__)
#define VX_API __attribute__((visibility("default")))
#else
#define VX_API
#endif

#ifdef __cplusplus
#define VX_EXTERN_C extern "C"
#define VX_NULL nullptr
#define VX_INLINE inline
#else
#define VX_EXTERN_C
#define VX_NULL ((void *)0)
#if defined(_MSC_VER)
#define VX_INLINE __inline
#else
#define VX_INLINE inline
#endif
#endif

/* A compile-time check that works in C99 too: an array of -1 elements is an
 * error. name must be unique among the checks of one translation unit. */
#if defined(__cplusplus)
#define VX_STATIC_ASSERT(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VX_STATIC_ASSERT(name, cond) _Static_assert(cond, #name)
#else
#define VX_STATIC_ASSERT(name, cond) typedef char vx_static_assert_##name[(cond) ? 1 : -1]
#endif

/* 0 is success; anything else is (site << 18) | 0x10000 | (group << 8) | kind. */
typedef uint32_t ResultCode;

/* How the interface grows. A host built against any earlier header keeps
 * working with any later DLL, so a table, once published, never changes:
 *  - a new ability is a new interface with an identifier of its own, or a new
 *    slot appended after the last slot of a table; no slot is ever moved,
 *    removed, or given other arguments or another meaning;
 *  - an identifier, once used, is never reused, not even after the interface
 *    it named is withdrawn; the same holds for result codes (codes.h);
 *  - VX_VERSION rises with each header that adds anything, and the module
 *    keeps accepting every lower version.
 *
 * Identifiers in use (add a line, never edit or drop one):
 *   versions    0x10000  first header: IVXCommon slots 0-3, IVxCreator 4-5,
 *                        IDiskMonitor 4-13
 *   interfaces  0x16400  IDiskMonitor (from VXCreateObject's creator)
 * Withdrawn: none. */
#define VX_VERSION 0x10000u          /* highest host version accepted */
#define VX_IID_DISK_MONITOR 0x16400u /* IDiskMonitor */
#define VX_DESTROY_FREE 1u           /* slot 3 flag: free the memory too */

/* The file OpenDrive and OpenVolume keep in the volume's root (hidden and
 * system); a host leaves it out of what it backs up. */
#define VX_BITMAP_FILE_NAME "QZMONBMP.SYS"

/* No casts, so that C++ hosts built with -Wold-style-cast take them too. */
#define VX_RESULT_SITE(code) ((((code) + 0u) >> 18) & 0x3FFFu)
#define VX_RESULT_GROUP(code) ((((code) + 0u) >> 8) & 0xFFu)
#define VX_RESULT_KIND(code) (((code) + 0u) & 0xFFu)

/* Filled by GetMonitorBitmapInfo. Bytes 20 to 23 are filler the module never
 * writes. */
typedef struct MonitorBitmapInfo {
    uint64_t driverQword1;
    uint64_t driverQword2;
    uint32_t driverDword1;
    uint32_t filler;
    uint64_t driverQword3;
    uint64_t bitmapSize; /* bytes of the driver's bitmap */
    uint32_t driverDword2;
    uint32_t driverDword3;
} MonitorBitmapInfo;

VX_STATIC_ASSERT(MonitorBitmapInfo_size, sizeof(MonitorBitmapInfo) == 48);
VX_STATIC_ASSERT(MonitorBitmapInfo_driverQword1, offsetof(MonitorBitmapInfo, driverQword1) == 0);
VX_STATIC_ASSERT(MonitorBitmapInfo_driverQword2, offsetof(MonitorBitmapInfo, driverQword2) == 8);
VX_STATIC_ASSERT(MonitorBitmapInfo_driverDword1, offsetof(MonitorBitmapInfo, driverDword1) == 16);
VX_STATIC_ASSERT(MonitorBitmapInfo_filler, offsetof(MonitorBitmapInfo, filler) == 20);
VX_STATIC_ASSERT(MonitorBitmapInfo_driverQword3, offsetof(MonitorBitmapInfo, driverQword3) == 24);
VX_STATIC_ASSERT(MonitorBitmapInfo_bitmapSize, offsetof(MonitorBitmapInfo, bitmapSize) == 32);
VX_STATIC_ASSERT(MonitorBitmapInfo_driverDword2, offsetof(MonitorBitmapInfo, driverDword2) == 40);
VX_STATIC_ASSERT(MonitorBitmapInfo_driverDword3, offsetof(MonitorBitmapInfo, driverDword3) == 44);

/* ---- C view ------------------------------------------------------------ */

typedef struct VxCreator VxCreator;
typedef struct VxDiskMonitor VxDiskMonitor;

typedef struct VxCreatorVtbl {
    ResultCode(VX_STDCALL *Release)(VxCreator *self);                                  /* 0 */
    ResultCode(VX_STDCALL *AddRef)(VxCreator *self);                                   /* 1 */
    ResultCode(VX_STDCALL *QueryInterface)(VxCreator *self, uint32_t id, void **out);  /* 2 */
    void *(VX_C_MEMBERCALL *DeletingDestructor)(VxCreator *self VX_EDX_PARAM, uint32_t flags); /* 3 */
    uint32_t(VX_C_MEMBERCALL *GetInterfaceId)(VxCreator *self VX_EDX_PARAM);            /* 4 */
    VxDiskMonitor *(VX_C_MEMBERCALL *CreateInstance)(VxCreator *self VX_EDX_PARAM);     /* 5 */
} VxCreatorVtbl;

struct VxCreator {
    const VxCreatorVtbl *vtbl;
};

typedef struct VxDiskMonitorVtbl {
    ResultCode(VX_STDCALL *Release)(VxDiskMonitor *self);                                 /* 0 */
    ResultCode(VX_STDCALL *AddRef)(VxDiskMonitor *self);                                  /* 1 */
    ResultCode(VX_STDCALL *QueryInterface)(VxDiskMonitor *self, uint32_t id, void **out); /* 2 */
    void *(VX_C_MEMBERCALL *DeletingDestructor)(VxDiskMonitor *self VX_EDX_PARAM, uint32_t flags); /* 3 */
    ResultCode(VX_C_MEMBERCALL *OpenDrive)(VxDiskMonitor *self VX_EDX_PARAM, char letter);       /* 4 */
    ResultCode(VX_C_MEMBERCALL *OpenVolume)(VxDiskMonitor *self VX_EDX_PARAM, const char *path); /* 5 */
    ResultCode(VX_C_MEMBERCALL *CloseVolume)(VxDiskMonitor *self VX_EDX_PARAM);                  /* 6 */
    ResultCode(VX_C_MEMBERCALL *MonitorRequest1)(VxDiskMonitor *self VX_EDX_PARAM, uint32_t tagLow,
                                                 uint32_t tagHigh, uint32_t *value);             /* 7 */
    ResultCode(VX_C_MEMBERCALL *MonitorRequest8)(VxDiskMonitor *self VX_EDX_PARAM);              /* 8 */
    ResultCode(VX_C_MEMBERCALL *GetMonitorBitmapInfo)(VxDiskMonitor *self VX_EDX_PARAM,
                                                      MonitorBitmapInfo *info);                  /* 9 */
    ResultCode(VX_C_MEMBERCALL *GetMonitorBitmap)(VxDiskMonitor *self VX_EDX_PARAM, void *buffer,
                                                  uint32_t length);                              /* 10 */
    ResultCode(VX_C_MEMBERCALL *MonitorRequest7)(VxDiskMonitor *self VX_EDX_PARAM, uint32_t flag); /* 11 */
    ResultCode(VX_C_MEMBERCALL *GetVolumeLength)(VxDiskMonitor *self VX_EDX_PARAM,
                                                 uint64_t *volumeLength);                        /* 12 */
    ResultCode(VX_C_MEMBERCALL *MonitorRequest4)(VxDiskMonitor *self VX_EDX_PARAM);              /* 13 */
} VxDiskMonitorVtbl;

struct VxDiskMonitor {
    const VxDiskMonitorVtbl *vtbl;
};

#define VX_CREATOR_SLOTS 6
#define VX_DISK_MONITOR_SLOTS 14

VX_STATIC_ASSERT(VxCreatorVtbl_slots, sizeof(VxCreatorVtbl) == VX_CREATOR_SLOTS * sizeof(void *));
VX_STATIC_ASSERT(VxCreatorVtbl_CreateInstance, offsetof(VxCreatorVtbl, CreateInstance) == 5 * sizeof(void *));
VX_STATIC_ASSERT(VxDiskMonitorVtbl_slots, sizeof(VxDiskMonitorVtbl) == VX_DISK_MONITOR_SLOTS * sizeof(void *));
VX_STATIC_ASSERT(VxDiskMonitorVtbl_OpenDrive, offsetof(VxDiskMonitorVtbl, OpenDrive) == 4 * sizeof(void *));
VX_STATIC_ASSERT(VxDiskMonitorVtbl_MonitorRequest4,
                 offsetof(VxDiskMonitorVtbl, MonitorRequest4) == 13 * sizeof(void *));

/* The tables' bytes on each architecture, spelled out: four or eight per slot. */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
VX_STATIC_ASSERT(VxDiskMonitorVtbl_i386_bytes, sizeof(VxDiskMonitorVtbl) == 56 && sizeof(VxCreatorVtbl) == 24);
VX_STATIC_ASSERT(VxDiskMonitorVtbl_i386_GetMonitorBitmap, offsetof(VxDiskMonitorVtbl, GetMonitorBitmap) == 40);
#elif defined(_WIN32)
VX_STATIC_ASSERT(VxDiskMonitorVtbl_x64_bytes, sizeof(VxDiskMonitorVtbl) == 112 && sizeof(VxCreatorVtbl) == 48);
VX_STATIC_ASSERT(VxDiskMonitorVtbl_x64_GetMonitorBitmap, offsetof(VxDiskMonitorVtbl, GetMonitorBitmap) == 80);
#endif

/* Calls through the C view. Slots 0 to 2 take the object as they are; the
 * others add VX_EDX_ARG after it. */
#define VxCreator_Release(c) ((c)->vtbl->Release(c))
#define VxCreator_AddRef(c) ((c)->vtbl->AddRef(c))
#define VxCreator_QueryInterface(c, id, out) ((c)->vtbl->QueryInterface((c), (id), (out)))
#define VxCreator_GetInterfaceId(c) ((c)->vtbl->GetInterfaceId((c)VX_EDX_ARG))
#define VxCreator_CreateInstance(c) ((c)->vtbl->CreateInstance((c)VX_EDX_ARG))

#define VxDiskMonitor_Release(m) ((m)->vtbl->Release(m))
#define VxDiskMonitor_AddRef(m) ((m)->vtbl->AddRef(m))
#define VxDiskMonitor_QueryInterface(m, id, out) ((m)->vtbl->QueryInterface((m), (id), (out)))
#define VxDiskMonitor_OpenDrive(m, letter) ((m)->vtbl->OpenDrive((m)VX_EDX_ARG, (letter)))
#define VxDiskMonitor_OpenVolume(m, path) ((m)->vtbl->OpenVolume((m)VX_EDX_ARG, (path)))
#define VxDiskMonitor_CloseVolume(m) ((m)->vtbl->CloseVolume((m)VX_EDX_ARG))
#define VxDiskMonitor_MonitorRequest1(m, tagLow, tagHigh, value) \
    ((m)->vtbl->MonitorRequest1((m)VX_EDX_ARG, (tagLow), (tagHigh), (value)))
#define VxDiskMonitor_MonitorRequest8(m) ((m)->vtbl->MonitorRequest8((m)VX_EDX_ARG))
#define VxDiskMonitor_GetMonitorBitmapInfo(m, info) ((m)->vtbl->GetMonitorBitmapInfo((m)VX_EDX_ARG, (info)))
#define VxDiskMonitor_GetMonitorBitmap(m, buffer, length) \
    ((m)->vtbl->GetMonitorBitmap((m)VX_EDX_ARG, (buffer), (length)))
#define VxDiskMonitor_MonitorRequest7(m, flag) ((m)->vtbl->MonitorRequest7((m)VX_EDX_ARG, (flag)))
#define VxDiskMonitor_GetVolumeLength(m, volumeLength) ((m)->vtbl->GetVolumeLength((m)VX_EDX_ARG, (volumeLength)))
#define VxDiskMonitor_MonitorRequest4(m) ((m)->vtbl->MonitorRequest4((m)VX_EDX_ARG))

/* The two exports, by their plain names: as pointer types for GetProcAddress
 * and as prototypes for linking against an import library. */
typedef ResultCode(VX_CDECL *VXCreateObjectFn)(uint32_t version, uint32_t interfaceId, void **creator);
typedef int32_t(VX_CDECL *VXCanUnloadNowFn)(void);

VX_EXTERN_C VX_API ResultCode VX_CDECL VXCreateObject(uint32_t version, uint32_t interfaceId, void **creator);
VX_EXTERN_C VX_API int32_t VX_CDECL VXCanUnloadNow(void);

/* ---- C++ view ---------------------------------------------------------- */

#ifdef __cplusplus

class IVXCommon {
public:
    virtual ResultCode VX_STDCALL Release() = 0;                                  /* 0 */
    virtual ResultCode VX_STDCALL AddRef() = 0;                                   /* 1 */
    virtual ResultCode VX_STDCALL QueryInterface(uint32_t id, void **out) = 0;    /* 2 */
    virtual void *VX_THISCALL DeletingDestructor(uint32_t flags) = 0;             /* 3 */

protected:
    ~IVXCommon() = default; /* never through a base pointer: slot 3 does that */
};

class IVxCreator : public IVXCommon {
public:
    virtual uint32_t VX_THISCALL GetInterfaceId() = 0; /* 4 */

protected:
    ~IVxCreator() = default;
};

template <class I>
class CVxBaseCreator : public IVxCreator {
public:
    uint32_t VX_THISCALL GetInterfaceId() override { return 0; } /* 4 */
    virtual I *VX_THISCALL CreateInstance() { return nullptr; }  /* 5 */

protected:
    ~CVxBaseCreator() = default;
};

class IDiskMonitor : public IVXCommon {
public:
    virtual ResultCode VX_THISCALL OpenDrive(char letter) = 0;                                   /* 4 */
    virtual ResultCode VX_THISCALL OpenVolume(const char *path) = 0;                             /* 5 */
    virtual ResultCode VX_THISCALL CloseVolume() = 0;                                            /* 6 */
    virtual ResultCode VX_THISCALL MonitorRequest1(uint32_t tagLow, uint32_t tagHigh, uint32_t *value) = 0; /* 7 */
    virtual ResultCode VX_THISCALL MonitorRequest8() = 0;                                        /* 8 */
    virtual ResultCode VX_THISCALL GetMonitorBitmapInfo(MonitorBitmapInfo *info) = 0;            /* 9 */
    virtual ResultCode VX_THISCALL GetMonitorBitmap(void *buffer, uint32_t length) = 0;          /* 10 */
    virtual ResultCode VX_THISCALL MonitorRequest7(uint32_t flag) = 0;                           /* 11 */
    virtual ResultCode VX_THISCALL GetVolumeLength(uint64_t *volumeLength) = 0;                  /* 12 */
    virtual ResultCode VX_THISCALL MonitorRequest4() = 0;                                        /* 13 */

protected:
    ~IDiskMonitor() = default;
};

/* An object of either view is its table pointer and nothing else, so a
 * pointer converts between the views. The slots' order is the declarations'
 * above; the hosts' tests call both views by slot on each architecture. */
static_assert(sizeof(IDiskMonitor) == sizeof(VxDiskMonitor), "IDiskMonitor is one table pointer");
static_assert(sizeof(CVxBaseCreator<IDiskMonitor>) == sizeof(VxCreator), "the creator is one table pointer");

#endif /* __cplusplus */

#include "kestrovan/codes.h"

#endif /* KESTROVAN_KESTROVAN_H */
