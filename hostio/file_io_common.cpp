#include "hostio/file_io.h"

#include <cstdlib>

namespace kvtool {

bool File::OpenRead(const std::string &path, std::string *error) { return Open(path, kRead, error); }
bool File::CreateNew(const std::string &path, std::string *error) { return Open(path, kCreateNew, error); }
bool File::CreateAlways(const std::string &path, std::string *error) { return Open(path, kCreateAlways, error); }
bool File::OpenReadWrite(const std::string &path, std::string *error) { return Open(path, kReadWrite, error); }

namespace files {

namespace {
bool IsSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}
} // namespace

std::string Join(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    return IsSeparator(dir.back()) ? dir + name : dir + "/" + name;
}

std::string Parent(const std::string &path) {
    size_t end = path.size();
    while (end > 1 && IsSeparator(path[end - 1])) --end;
    size_t slash = end;
    while (slash > 0 && !IsSeparator(path[slash - 1])) --slash;
    if (slash == 0) return ".";
    while (slash > 1 && IsSeparator(path[slash - 1])) --slash;
    return path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
    size_t end = path.size();
    while (end > 1 && IsSeparator(path[end - 1])) --end;
    size_t slash = end;
    while (slash > 0 && !IsSeparator(path[slash - 1])) --slash;
    return path.substr(slash, end - slash);
}

} // namespace files
namespace files {

std::string TemporaryFolder() {
    for (const char *name : {"TMPDIR", "TEMP", "TMP"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0' && IsFolder(value)) return value;
    }
#ifdef _WIN32
    return ".";
#else
    return "/tmp";
#endif
}

} // namespace files

} // namespace kvtool
