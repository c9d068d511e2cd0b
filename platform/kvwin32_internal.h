// Inside the Win32 stand-in: the one table every call goes through, and the
// pieces the source files share. Nothing here is exported.
#pragma once

#include <mutex>

#include "kvwin32_test.h"

#include "kvwin32.h"

namespace kvw {
namespace detail {

// Every function of kvwin32.h (calls.def).
enum class Call : unsigned {
#define KV_CALL(id, name, canFail, kit) id,
#include "calls.def"
#undef KV_CALL
    Count
};

// Counts the call and consults the armed faults. True: this call fails; the
// last error is already set and the caller returns its failure value
// without doing anything else.
bool Enter(Call call);

// The one dispatch: count, maybe fail, else run the real work.
template <class Result, class Body>
Result Dispatch(Call call, Result failure, Body &&body) {
    if (Enter(call)) return failure;
    return body();
}

// Keeps the call's arguments while recording is on (kvw::RecordCalls).
bool Recording();
void Record(RecordedCall call);

// The thread's last error, without counting a call.
void SetError(DWORD error);
DWORD Error();

// Test controls of the file side (kvfiles.cpp), called by ResetAll.
void ResetFiles();

} // namespace detail
} // namespace kvw
