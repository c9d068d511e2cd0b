/* Kestrovan.dll host interface.
 *
 * Two views of the same binary interface:
 *  - a C view: explicit tables of function pointers with their calling
 *    conventions (VxCreatorVtbl, VxDiskMonitorVtbl), usable from any language
 *    that can call through a pointer;
 *  - a C++ view: abstract classes whose virtual tables have exactly the same
 *    slots (IVXCommon, IVxCreator, CVxBaseCreator<>, IDiskMonitor).
 *
 * Slot 3 is the object's deleting destructor as the platform's main compiler
 * lays it out: one entry, thiscall, a 32-bit flags argument (bit 0: free the
 * memory). It is declared as an ordinary virtual function because GCC's
 * virtual destructors take two slots and would move every later slot.
 * Hosts release objects with Release (slot 0), never through slot 3.
 */
#ifndef KESTROVAN_KESTROVAN_H
#define KESTROVAN_KESTROVAN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#define VX_STDCALL __stdcall
#define VX_THISCALL __thiscall
#define VX_CDECL __cdecl
#else /* no calling conventions to choose between */
#define VX_STDCALL
#define VX_THISCALL
#define VX_CDECL
#endif

#ifdef __cplusplus
#define VX_EXTERN_C extern "C"
#define VX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VX_EXTERN_C
#define VX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* 0 is success; anything else is (site << 18) | 0x10000 | (group << 8) | kind. */
typedef uint32_t ResultCode;

#define VX_VERSION 0x10000u          /* highest host version accepted */
#define VX_IID_DISK_MONITOR 0x16400u /* IDiskMonitor */
#define VX_DESTROY_FREE 1u           /* slot 3 flag: free the memory too */

#define VX_RESULT_SITE(code) ((uint32_t)(code) >> 18)
#define VX_RESULT_GROUP(code) (((uint32_t)(code) >> 8) & 0xFFu)
#define VX_RESULT_KIND(code) ((uint32_t)(code)&0xFFu)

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

VX_STATIC_ASSERT(sizeof(MonitorBitmapInfo) == 48, "MonitorBitmapInfo size");
VX_STATIC_ASSERT(offsetof(MonitorBitmapInfo, driverQword1) == 0, "offset 0");
VX_STATIC_ASSERT(offsetof(MonitorBitmapInfo, driverQword2) == 8, "offset 8");
VX_STATIC_ASSERT(offsetof(MonitorBitmapInfo, driverDword1) == 16, "offset 16");
VX_STATIC_ASSERT(offsetof(MonitorBitmapInfo, filler) == 20, "offset 20");
VX_STATIC_ASSERT(offsetof(MonitorBitmapInfo, driverQword3) == 24, "offset 24");
VX_STATIC_ASSERT(offsetof(MonitorBitmapInfo, bitmapSize) == 32, "offset 32");
VX_STATIC_ASSERT(offsetof(MonitorBitmapInfo, driverDword2) == 40, "offset 40");
VX_STATIC_ASSERT(offsetof(MonitorBitmapInfo, driverDword3) == 44, "offset 44");

/* ---- C view ------------------------------------------------------------ */

typedef struct VxCreator VxCreator;
typedef struct VxDiskMonitor VxDiskMonitor;

typedef struct VxCreatorVtbl {
    ResultCode(VX_STDCALL *Release)(VxCreator *self);                                   /* 0 */
    ResultCode(VX_STDCALL *AddRef)(VxCreator *self);                                    /* 1 */
    ResultCode(VX_STDCALL *QueryInterface)(VxCreator *self, uint32_t id, void **out);   /* 2 */
    void *(VX_THISCALL *DeletingDestructor)(VxCreator *self, uint32_t flags);            /* 3 */
    uint32_t(VX_THISCALL *GetInterfaceId)(VxCreator *self);                             /* 4 */
    VxDiskMonitor *(VX_THISCALL *CreateInstance)(VxCreator *self);                      /* 5 */
} VxCreatorVtbl;

struct VxCreator {
    const VxCreatorVtbl *vtbl;
};

typedef struct VxDiskMonitorVtbl {
    ResultCode(VX_STDCALL *Release)(VxDiskMonitor *self);                                 /* 0 */
    ResultCode(VX_STDCALL *AddRef)(VxDiskMonitor *self);                                  /* 1 */
    ResultCode(VX_STDCALL *QueryInterface)(VxDiskMonitor *self, uint32_t id, void **out); /* 2 */
    void *(VX_THISCALL *DeletingDestructor)(VxDiskMonitor *self, uint32_t flags);          /* 3 */
    ResultCode(VX_THISCALL *OpenDrive)(VxDiskMonitor *self, char letter);                 /* 4 */
    ResultCode(VX_THISCALL *OpenVolume)(VxDiskMonitor *self, const char *path);           /* 5 */
    ResultCode(VX_THISCALL *CloseVolume)(VxDiskMonitor *self);                            /* 6 */
    ResultCode(VX_THISCALL *MonitorRequest1)(VxDiskMonitor *self, uint32_t tagLow, uint32_t tagHigh,
                                              uint32_t *value);                            /* 7 */
    ResultCode(VX_THISCALL *MonitorRequest8)(VxDiskMonitor *self);                        /* 8 */
    ResultCode(VX_THISCALL *GetMonitorBitmapInfo)(VxDiskMonitor *self, MonitorBitmapInfo *info); /* 9 */
    ResultCode(VX_THISCALL *GetMonitorBitmap)(VxDiskMonitor *self, void *buffer, uint32_t length); /* 10 */
    ResultCode(VX_THISCALL *MonitorRequest7)(VxDiskMonitor *self, uint32_t flag);         /* 11 */
    ResultCode(VX_THISCALL *GetVolumeLength)(VxDiskMonitor *self, uint64_t *volumeLength); /* 12 */
    ResultCode(VX_THISCALL *MonitorRequest4)(VxDiskMonitor *self);                        /* 13 */
} VxDiskMonitorVtbl;

struct VxDiskMonitor {
    const VxDiskMonitorVtbl *vtbl;
};

#define VX_CREATOR_SLOTS 6
#define VX_DISK_MONITOR_SLOTS 14

/* The two exports, by their plain names. */
typedef ResultCode(VX_CDECL *VXCreateObjectFn)(uint32_t version, uint32_t interfaceId, void **creator);
typedef int32_t(VX_CDECL *VXCanUnloadNowFn)(void);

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

#endif /* __cplusplus */

#endif /* KESTROVAN_KESTROVAN_H */
