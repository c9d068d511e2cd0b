// The volume's root as any program sees it: the Win32 file calls (the
// platform's own, or the stand-in's natively).
#include "frame/sys.h"
#include "hostio/host.h"

namespace kvtool {

// The outputs are written only on success. A folder gives false, since it cannot be opened without
// backup semantics.
bool RootFileInfo(char letter, const char *name, uint64_t *size, uint32_t *attributes) {
    const std::string path = std::string(1, letter) + ":\\" + name;
    const DWORD attrs = GetFileAttributesA(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return false;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD high = 0;
    // GetFileSize returns 0xFFFFFFFF both on failure and as the low half of a real size, such as
    // 4294967295 bytes. Only the last error tells them apart, so it is cleared first and read
    // before CloseHandle can change it.
    SetLastError(ERROR_SUCCESS);
    const DWORD low = GetFileSize(file, &high);
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (low == 0xFFFFFFFFu && error != ERROR_SUCCESS) return false;
    *size = static_cast<uint64_t>(high) << 32 | low;
    *attributes = attrs;
    return true;
}

std::string DescribeAttributes(uint32_t attributes) {
    std::string text;
    // The table's order is the order in the text: read-only and archive together give "read-only,
    // archive". Bits not listed here are passed over, so a value with only such bits reads
    // "normal".
    const struct {
        uint32_t bit;
        const char *name;
    } kNames[] = {{FILE_ATTRIBUTE_READONLY, "read-only"},
                  {FILE_ATTRIBUTE_HIDDEN, "hidden"},
                  {FILE_ATTRIBUTE_SYSTEM, "system"},
                  {FILE_ATTRIBUTE_ARCHIVE, "archive"}};
    for (const auto &entry : kNames)
        if (attributes & entry.bit) text += (text.empty() ? "" : ", ") + std::string(entry.name);
    return text.empty() ? "normal" : text;
}

} // namespace kvtool
