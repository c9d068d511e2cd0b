// The object model: reference counting written once, the creator template and
// the module-wide reference count.
#pragma once

#include <new>

#include "kestrovan/kestrovan.h"
#include "frame/result.h"
#include "frame/sys.h"

namespace kv {

// References handed out, to the creator and to monitors.
extern volatile LONG ModuleRefCount;

// Slot 3 for a class allocated with AllocateBytes: run the destructors, then
// free when bit 0 of flags is set (the shape of the platform compiler's
// deleting destructor).
#define KV_DELETING_DESTRUCTOR(Class)                                   \
    void *VX_THISCALL DeletingDestructor(uint32_t flags) override {     \
        this->~Class();                                                 \
        if (flags & VX_DESTROY_FREE) ::kv::FreeBytes(this);             \
        return this;                                                    \
    }

template <class I>
class CInterfaceImpl : public I {
public:
    ResultCode VX_STDCALL Release() override {
        InterlockedDecrement(&ModuleRefCount);
        if (InterlockedDecrement(&refCount) <= 0) this->DeletingDestructor(VX_DESTROY_FREE);
        return kOk;
    }
    ResultCode VX_STDCALL AddRef() override {
        InterlockedIncrement(&refCount);
        InterlockedIncrement(&ModuleRefCount);
        return kOk;
    }
    // No interface is handed out this way.
    ResultCode VX_STDCALL QueryInterface(uint32_t, void **out) override {
        return out == nullptr ? kMonitorQueryNoOut : kMonitorQueryRefused;
    }

    LONG RefCount() const { return refCount; }

protected:
    CInterfaceImpl() : refCount(1) {}
    ~CInterfaceImpl() = default;

    volatile LONG refCount;
};

// The creator keeps no count of its own: its references are the module's.
template <class I, class T>
class CVxCreator : public CVxBaseCreator<I> {
public:
    explicit CVxCreator(uint32_t id) : interfaceId(id) {}
    ~CVxCreator() = default;

    ResultCode VX_STDCALL Release() override {
        InterlockedDecrement(&ModuleRefCount);
        return kOk;
    }
    ResultCode VX_STDCALL AddRef() override {
        InterlockedIncrement(&ModuleRefCount);
        return kOk;
    }
    ResultCode VX_STDCALL QueryInterface(uint32_t, void **out) override {
        return out == nullptr ? kCreatorQueryNoOut : kCreatorQueryRefused;
    }
    // Static storage: destroyed, never freed.
    void *VX_THISCALL DeletingDestructor(uint32_t) override {
        this->~CVxCreator();
        return this;
    }
    uint32_t VX_THISCALL GetInterfaceId() override { return interfaceId; }
    I *VX_THISCALL CreateInstance() override {
        void *memory = AllocateBytes(sizeof(T));
        if (memory == nullptr) return nullptr;
        T *object = new (memory) T();
        InterlockedIncrement(&ModuleRefCount);
        return object;
    }

    uint32_t interfaceId;
};

// The module's creator, built on first use exactly once; null before.
IVxCreator *ModuleCreator();
// At unload.
void DestroyModuleCreator();

} // namespace kv
