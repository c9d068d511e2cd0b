/*
 * Hands hosts one shared creator object and answers whether the DLL may be unloaded.
 * VXCreateObject checks its arguments, has BuildCreatorOnce construct the creator in static
 * storage on first use, and adds one to ModuleRefCount on success. creatorState goes from none
 * through building to built, and returns to none when DestroyModuleCreator takes the creator down.
 */
#include "frame/objects.h"
#include "monitor/monitor.h"

namespace kv {

volatile LONG ModuleRefCount = 0;

namespace {

using Creator = CVxCreator<IDiskMonitor, CKestrovan>;

enum : LONG { kNoCreator = 0, kBuilding = 1, kBuilt = 2 };

alignas(Creator) unsigned char creatorStorage[sizeof(Creator)];
volatile LONG creatorState = kNoCreator;

Creator *StoredCreator() { return reinterpret_cast<Creator *>(creatorStorage); }

// The first caller builds; callers racing it wait for the build to finish.
Creator *BuildCreatorOnce() {
    LONG seen = InterlockedCompareExchange(&creatorState, kBuilding, kNoCreator);
    if (seen == kNoCreator) {
        new (creatorStorage) Creator(VX_IID_DISK_MONITOR);
        InterlockedExchange(&creatorState, kBuilt);
    } else {
        // Swapping kBuilt for kBuilt changes nothing, so this is an atomic read; leaving the loop
        // earlier could hand out a half-constructed creator.
        while (InterlockedCompareExchange(&creatorState, kBuilt, kBuilt) != kBuilt) {
        }
    }
    return StoredCreator();
}

} // namespace

IVxCreator *ModuleCreator() {
    return InterlockedCompareExchange(&creatorState, kBuilt, kBuilt) == kBuilt ? StoredCreator() : nullptr;
}

void DestroyModuleCreator() {
    if (InterlockedCompareExchange(&creatorState, kNoCreator, kBuilt) == kBuilt) StoredCreator()->DeletingDestructor(0);
}

} // namespace kv

using namespace kv;

extern "C" ResultCode VX_CDECL VXCreateObject(uint32_t version, uint32_t interfaceId, void **creator) {
    if (creator == nullptr) return kCreateObjectNoOut;
    if (version > VX_VERSION) return kCreateObjectVersion;
    if (interfaceId != VX_IID_DISK_MONITOR) return kCreateObjectInterface;
    CVxBaseCreator<IDiskMonitor> *built = BuildCreatorOnce();
    *creator = built;
    InterlockedIncrement(&ModuleRefCount);
    return kOk;
}

extern "C" int32_t VX_CDECL VXCanUnloadNow(void) {
    return InterlockedCompareExchange(&ModuleRefCount, 0, 0) == 0 ? 1 : 0;
}
