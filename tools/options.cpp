/*
 * Turns command-line text into numbers and into the demo's settings. ParseUnsigned and ParseSize
 * leave the digits to Digits and store a result only on success. ParseDemoArgs builds on both,
 * fills the options one by one, and checks at the end the values that depend on each other. When
 * it returns false, some of *options may already have changed.
 */
#include "tools/options.h"

#include <cctype>

namespace kvtool {

namespace {

constexpr uint64_t kMaxValue = 1ull << 60; // far beyond any volume the module takes

bool Digits(const std::string &text, size_t begin, size_t end, int base, uint64_t *value) {
    // No digits is a failure, not a zero: this is what refuses an empty text, and a size such as
    // `K` or `-1`.
    if (begin >= end) return false;
    uint64_t v = 0;
    for (size_t i = begin; i < end; ++i) {
        const int c = std::tolower(static_cast<unsigned char>(text[i]));
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (v > kMaxValue) return false;
    }
    *value = v;
    return true;
}

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

} // namespace

bool ParseUnsigned(const std::string &text, uint64_t *value) {
    // A bare `0x` is too short for this branch and fails at the x in the decimal one. A leading
    // zero does not mean octal: 010 is 10, while 0x10 is 16.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return Digits(text, 2, text.size(), 16, value);
    return Digits(text, 0, text.size(), 10, value);
}

bool ParseSize(const std::string &text, uint64_t *bytes) {
    size_t end = 0;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    uint64_t number = 0;
    if (!Digits(text, 0, end, 10, &number)) return false;

    std::string suffix;
    // The suffix starts right after the digits, so `64 M` is refused because of its space.
    for (size_t i = end; i < text.size(); ++i)
        suffix += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    unsigned shift = 0;
    if (!suffix.empty() && suffix != "b") {
        static const char kUnits[] = "kmgtp";
        size_t unit = 0;
        while (kUnits[unit] != '\0' && kUnits[unit] != suffix[0]) ++unit;
        const std::string rest = suffix.substr(1);
        if (kUnits[unit] == '\0' || !(rest.empty() || rest == "b" || rest == "ib")) return false;
        // The unit's place gives the shift: k is at 0 and shifts by 10, m is at 1 and shifts by
        // 20, so 64M is 64 << 20, or 67108864. `64MB` and `64MiB` mean the same, all in powers of
        // 1024.
        shift = 10 * static_cast<unsigned>(unit + 1);
    }
    // Compared before shifting, so no bits are pushed out: for G the limit is 2^30, and
    // 1073741824G is the largest taken.
    if (shift != 0 && number > (kMaxValue >> shift)) return false;
    *bytes = number << shift;
    return true;
}

bool ParseDemoArgs(const std::vector<std::string> &args, DemoOptions *options, std::string *error) {
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool hasValue = false;
        const size_t equals = name.find('=');
        // The first equals sign divides, so later ones stay in the value: --root=/a=b gives /a=b.
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }
        if (name == "--trace") {
            if (hasValue) return *error = "--trace takes no value", false;
            options->trace = true;
            continue;
        }
        static const char *const kValued[] = {"--size",  "--sector-size", "--seed", "--root",
                                              "--drive", "--json",        "--png"};
        bool known = false;
        for (const char *valued : kValued) known = known || name == valued;
        if (!known) return *error = "unknown option '" + args[i] + "'", false;
        if (!hasValue) {
            if (i + 1 == args.size()) return *error = name + " needs a value", false;
            value = args[++i];
        }
        if (value.empty()) return *error = name + " needs a value", false;

        const std::string bad = "bad value for " + name + ": '" + value + "'";
        if (name == "--size") {
            if (!ParseSize(value, &options->sizeBytes)) return *error = bad, false;
        } else if (name == "--sector-size") {
            uint64_t bytes = 0;
            if (!ParseSize(value, &bytes) || !IsPowerOfTwo(bytes) || bytes < 512 || bytes > 65536)
                return *error = bad + " (a power of two from 512 to 65536)", false;
            options->sectorBytes = static_cast<uint32_t>(bytes);
        } else if (name == "--seed") {
            if (!ParseUnsigned(value, &options->seed)) return *error = bad, false;
        } else if (name == "--root") {
            options->root = value;
        } else if (name == "--drive") {
            // `e` and `E:` are both taken and stored as E.
            const bool colon = value.size() == 2 && value[1] == ':';
            if (!(value.size() == 1 || colon) || !std::isalpha(static_cast<unsigned char>(value[0])))
                return *error = bad + " (a letter A to Z)", false;
            options->drive = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
            options->driveGiven = true;
        } else if (name == "--json") {
            options->jsonPath = value;
        } else {
            // Only --png is left here. A name added to kValued needs a branch of its own above, or
            // its value would end up in pngPath.
            options->pngPath = value;
        }
    }
    // Checked after the loop, since options come in any order and a value not given on the command
    // line takes part with what *options held before.
    if (options->sizeBytes < 1024 * 1024)
        return *error = "the volume must hold at least 1 MiB (--size " + std::to_string(options->sizeBytes) + ")",
               false;
    if (options->sizeBytes % options->sectorBytes != 0)
        return *error = "--size must be a multiple of the sector size (" + std::to_string(options->sectorBytes) + ")",
               false;
    return true;
}

} // namespace kvtool
