/*
 * Turns command-line arguments into checked options for the demo and the size command. ArgWalker
 * splits the list into names and values, the two Parse...Args functions convert each value with
 * the number and size parsers, and CheckVolume then judges the volume as a whole. Failure is a
 * false return with a message in *error, while a request for help returns true at once with the
 * other options untouched. That string also carries errors from the walker to its caller, so it
 * must be empty on entry: text left in it is taken for a failure.
 */
#include "demo/options.h"

#include <cctype>

#include "kestrovan/hostkit_bits.h"
#include "monitor/bitmapfile/sizing.h"
#include "backup/blocks.h"
#include "hostio/format.h"

namespace kvtool {

namespace {

constexpr uint64_t kMaxValue = 1ull << 60; // far beyond any volume the module takes

// Reads text[begin, end) as a number in base 10 or 16. An empty range or a foreign character
// fails, and *value is set only on success.
bool Digits(const char *text, size_t begin, size_t end, int base, uint64_t *value) {
    if (begin >= end) return false;
    uint64_t v = 0;
    for (size_t i = begin; i < end; ++i) {
        const unsigned c = static_cast<unsigned char>(text[i]);
        unsigned digit;
        // The subtraction is unsigned, so a character below '0' wraps to a huge number and one
        // comparison tests both ends of the range. Or-ing in 0x20 below folds 'A' to 'a' in the
        // same way.
        if (c - '0' < 10) digit = c - '0';
        else if (base == 16 && (c | 0x20) - 'a' < 6) digit = (c | 0x20) - 'a' + 10;
        else return false;
        v = v * static_cast<uint64_t>(base) + digit;
        if (v > kMaxValue) return false;
    }
    *value = v;
    return true;
}

// Clearing the lowest set bit leaves nothing when there was only one: 4096 & 4095 is 0, 4097 &
// 4096 is not. Zero has no set bit and is ruled out first.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

bool IsHelp(const std::string &arg) { return arg == "--help" || arg == "-h"; }

// One argument list walked the same way for every command: --name=value or
// --name value; flags take no value.
class ArgWalker {
public:
    // Keeps a reference, so the list must outlive the walker; a temporary would not do.
    explicit ArgWalker(const std::vector<std::string> &args) : args_(args) {}

    // False at the end. Sets name and, for valued options, value.
    bool Next(const std::vector<std::string> &flags, const std::vector<std::string> &valued, std::string *name,
              std::string *value, std::string *error) {
        // False means only that the list is used up. A bad argument returns true with *error set,
        // so the caller has to look at *error after each step before using name and value.
        if (i_ >= args_.size()) return false;
        const std::string &arg = args_[i_++];
        *name = arg;
        // Callers reuse one string for all steps, so the last option's value must not linger when
        // a flag follows.
        value->clear();
        bool hasValue = false;
        // The first '=' splits, so a value may contain more of them: "--json=a=b" gives the value
        // "a=b".
        const size_t equals = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            *value = arg.substr(equals + 1);
            *name = arg.substr(0, equals);
            hasValue = true;
        }
        for (const std::string &flag : flags)
            if (*name == flag) {
                // Catches "--quiet=yes", which would otherwise pass as plain "--quiet".
                if (hasValue) *error = *name + " takes no value";
                return true;
            }
        bool known = false;
        for (const std::string &v : valued) known = known || *name == v;
        if (!known) {
            *error = arg.size() > 1 && arg[0] == '-' ? "unknown option '" + arg + "'"
                                                     : "unexpected argument '" + arg + "'";
            return true;
        }
        if (!hasValue) {
            // The next argument is taken whatever it looks like, which is what lets "--json -"
            // name standard output.
            if (i_ == args_.size()) return *error = *name + " needs a value", true;
            *value = args_[i_++];
        }
        // Refuses "--json=" and an empty argument alike. The options rely on it, as an empty path
        // there means not asked for.
        if (value->empty()) *error = *name + " needs a value";
        return true;
    }
    size_t Index() const { return i_; }

private:
    const std::vector<std::string> &args_;
    size_t i_ = 0;
};

// Accepts what ParseSize does, so "4K" is 4096. The range check comes before the cast, which
// therefore loses nothing.
bool ParseSectorSize(const std::string &value, uint32_t *sectorBytes, std::string *error) {
    uint64_t bytes = 0;
    if (!ParseSize(value, &bytes) || !IsPowerOfTwo(bytes) || bytes < 512 || bytes > 65536)
        return *error = "bad value for --sector-size: '" + value + "' (a power of two from 512 to 65536)", false;
    *sectorBytes = static_cast<uint32_t>(bytes);
    return true;
}

// A volume is whole sectors, at least `minimum` bytes, and the module must be
// able to track it.
bool CheckVolume(uint64_t bytes, uint32_t sectorBytes, uint64_t minimum, std::string *error) {
    // Callers pass either the sector size or a fixed number of bytes as the minimum; the wording
    // follows that. Being first, this test also turns away a size of 0, which the remainder test
    // below would let through.
    if (bytes < minimum)
        return *error = "the volume must hold at least " +
                        (minimum == sectorBytes ? "one sector (" + std::to_string(minimum) + " bytes)"
                                                : FormatBytes(minimum)) +
                        ", not " + std::to_string(bytes) + " bytes",
               false;
    if (bytes % sectorBytes != 0)
        return *error = "the volume size must be a multiple of the sector size (" + std::to_string(sectorBytes) +
                        ")",
               false;
    *error = UntrackableSize(bytes);
    // UntrackableSize answers with an empty text when the volume fits, so the message doubles as
    // the result.
    return error->empty();
}

} // namespace

// These names are also what --workload accepts, as ParseDemoArgs compares its value with them;
// changing one changes the command line. A new Mix needs a case here and a place in that loop.
const char *MixName(Mix mix) {
    switch (mix) {
    case Mix::Mixed: return "mixed";
    case Mix::Scattered: return "scattered";
    case Mix::Sequential: return "sequential";
    case Mix::Hot: return "hot";
    }
    return "?";
}

// The prefix counts only with something after it: "0x10" is 16, while a bare "0x" goes to the
// decimal branch and fails at the 'x'. A leading zero does not mean octal, so "010" is 10.
bool ParseUnsigned(const char *text, size_t size, uint64_t *value) {
    if (size > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return Digits(text, 2, size, 16, value);
    return Digits(text, 0, size, 10, value);
}

bool ParseUnsigned(const std::string &text, uint64_t *value) { return ParseUnsigned(text.data(), text.size(), value); }

// Splits the text into leading decimal digits and a suffix. For "64G", end is 2, number is 64 and
// the single letter left selects 1024 cubed. Fractions and hexadecimal fail, since '.' and 'x' are
// not units.
bool ParseSize(const char *text, size_t size, uint64_t *bytes) {
    size_t end = 0;
    while (end < size && static_cast<unsigned>(static_cast<unsigned char>(text[end])) - '0' < 10) ++end;
    uint64_t number = 0;
    if (!Digits(text, 0, end, 10, &number)) return false;

    // K, KiB: 1024; KB: 1000, as disks are sold (64GB is 64 000 000 000 bytes).
    uint64_t scale = 1;
    const size_t rest = size - end;
    const auto lower = [&](size_t i) { return static_cast<char>(text[end + i] | 0x20); };
    // No suffix, or a lone "B", means plain bytes and leaves scale at 1.
    if (rest != 0 && !(rest == 1 && lower(0) == 'b')) {
        static const char kUnits[] = "kmgtp";
        // The position in kUnits is the power less one: 'k' is 0 and 'm' is 1, so the loop below
        // multiplies once for K and twice for M. The largest scale, 1024 to the fifth, is 2^50 and
        // fits easily.
        size_t unit = 0;
        while (kUnits[unit] != '\0' && kUnits[unit] != lower(0)) ++unit;
        if (kUnits[unit] == '\0') return false;
        uint64_t base;
        if (rest == 1) base = 1024;
        else if (rest == 2 && lower(1) == 'b') base = 1000;
        else if (rest == 3 && lower(1) == 'i' && lower(2) == 'b') base = 1024;
        else return false;
        for (size_t i = 0; i <= unit; ++i) scale *= base;
    }
    // Dividing the limit instead of multiplying the number avoids overflow: with P the quotient is
    // 1024, so "1024P" passes and "1025P" is refused.
    if (number > kMaxValue / scale) return false;
    *bytes = number * scale;
    return true;
}

bool ParseSize(const std::string &text, uint64_t *bytes) { return ParseSize(text.data(), text.size(), bytes); }

std::string LargestVolumeText() {
    // The limit is kept in units and shown in bytes. Rounding it up to whole TiB gives the size it
    // is compared with: a limit 512 bytes short of 2 TiB would round to 2 TiB and leave a
    // difference of 512.
    const uint64_t limitBytes = kv::kLargestTrackableLength * KVHK_SECTOR_BYTES;
    // The limit lies just below a round size; say it as that size less a bit.
    const uint64_t tib = 1ull << 40, round = (limitBytes + tib - 1) / tib * tib;
    return std::to_string(limitBytes) + " bytes (" + FormatBytes(round) +
           (round == limitBytes ? "" : " less " + FormatBytes(round - limitBytes)) + ")";
}

// An empty answer means the module can track the size. The division drops a part of a unit, which
// CheckVolume has already excluded by demanding whole sectors.
std::string UntrackableSize(uint64_t bytes) {
    if (bytes / KVHK_SECTOR_BYTES <= kv::kLargestTrackableLength) return "";
    return FormatBytes(bytes) + " is more than the module can track: the largest volume is " + LargestVolumeText() +
           ", " +
           std::to_string(kv::kLargestTrackableLength) + " units of 512 bytes: granularity " +
           std::to_string(kv::kLargestGranularity) + " with a bitmap below " +
           std::to_string(kv::kBitmapLimitBytes) + " bytes";
}

// Help is looked for in the whole list first, so it wins over errors elsewhere. The caller must
// test help before using the rest, which is then unchecked. An option given twice keeps its last
// value.
bool ParseDemoArgs(const std::vector<std::string> &args, DemoOptions *options, std::string *error) {
    for (const std::string &arg : args)
        if (IsHelp(arg)) return options->help = true, true;
    static const std::vector<std::string> kFlags = {"--trace", "--quiet"};
    // Each name here needs its own branch below: the final else stands for --png, so a name added
    // without one would end up as the picture's path.
    static const std::vector<std::string> kValued = {"--size", "--sector-size", "--seed",     "--root", "--drive",
                                                     "--json", "--png",         "--rounds", "--workload", "--writes"};
    ArgWalker walk(args);
    std::string name, value;
    // Records that --workload was given at all, which options->mix cannot tell, as it has a value
    // either way.
    bool mixGiven = false;
    while (walk.Next(kFlags, kValued, &name, &value, error)) {
        if (!error->empty()) return false;
        const std::string bad = "bad value for " + name + ": '" + value + "'";
        if (name == "--trace") {
            options->trace = true;
        } else if (name == "--quiet") {
            options->quiet = true;
        } else if (name == "--size") {
            if (!ParseSize(value, &options->sizeBytes)) return *error = bad + " (bytes, or with K, M, G, T: binary; KB, MB, GB, TB: decimal)", false;
        } else if (name == "--sector-size") {
            if (!ParseSectorSize(value, &options->sectorBytes, error)) return false;
        } else if (name == "--seed") {
            if (!ParseUnsigned(value, &options->seed)) return *error = bad, false;
        } else if (name == "--rounds") {
            uint64_t rounds = 0;
            // The range is tested on the 64-bit value, before the cast narrows it.
            if (!ParseUnsigned(value, &rounds) || rounds < 1 || rounds > kMaxRounds)
                return *error = bad + " (1 to " + std::to_string(kMaxRounds) + ")", false;
            options->rounds = static_cast<unsigned>(rounds);
            options->roundsGiven = true;
        } else if (name == "--workload") {
            bool found = false;
            for (Mix mix : {Mix::Mixed, Mix::Scattered, Mix::Sequential, Mix::Hot})
                if (value == MixName(mix)) options->mix = mix, found = true;
            if (!found) return *error = bad + " (scattered, sequential, hot or mixed)", false;
            mixGiven = true;
        } else if (name == "--writes") {
            options->writesPath = value;
        } else if (name == "--root") {
            options->root = value;
        } else if (name == "--drive") {
            // "c" and "C:" both give 'C'; a longer text such as "C:\" is refused.
            const bool colon = value.size() == 2 && value[1] == ':';
            if (!(value.size() == 1 || colon) || !std::isalpha(static_cast<unsigned char>(value[0])))
                return *error = bad + " (a letter A to Z)", false;
            options->drive = static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])));
            options->driveGiven = true;
        } else if (name == "--json") {
            options->jsonPath = value;
        } else {
            options->pngPath = value;
        }
    }
    if (!error->empty()) return false;
    // Checked after the loop because the two options may come in either order.
    if (mixGiven && !options->writesPath.empty())
        return *error = "--workload and --writes exclude each other (the file gives the writes)", false;
    // Both outputs would go to the same stream, the picture's bytes right behind the JSON, and
    // neither could be read back.
    if (options->jsonPath == "-" && options->pngPath == "-")
        return *error = "--json - and --png - cannot share standard output", false;
    // The demo's workload wants room for its regions.
    return CheckVolume(options->sizeBytes, options->sectorBytes, 1024 * 1024, error);
}

bool ParseSizeArgs(const std::vector<std::string> &args, SizeOptions *options, std::string *error) {
    for (const std::string &arg : args)
        if (IsHelp(arg)) return options->help = true, true;
    // The walker refuses positional arguments, so the size is taken out first and only the options
    // are passed on.
    std::vector<std::string> named;
    std::string size;
    // The one positional argument is the size; the rest are options.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].empty() || args[i][0] != '-') {
            if (!size.empty()) return *error = "size takes one size, got '" + size + "' and '" + args[i] + "'", false;
            size = args[i];
            continue;
        }
        named.push_back(args[i]);
        // Takes the option's value along, or "4096" in "--sector-size 4096 64G" would be read as
        // the volume size. When the option stands last, it goes in alone and the walker reports
        // the missing value.
        if (args[i] == "--sector-size" && i + 1 < args.size()) named.push_back(args[++i]);
    }
    ArgWalker walk(named);
    std::string name, value;
    while (walk.Next({}, {"--sector-size"}, &name, &value, error)) {
        if (!error->empty()) return false;
        // The name needs no test, as --sector-size is the one option this walk lets through.
        if (!ParseSectorSize(value, &options->sectorBytes, error)) return false;
    }
    if (!error->empty()) return false;
    // Comes after the options, so a mistyped option is reported before a missing size.
    if (size.empty()) return *error = "size needs the volume's size in bytes (e.g. 64G)", false;
    if (!ParseSize(size, &options->sizeBytes))
        return *error = "bad size: '" + size + "' (bytes, or with K, M, G, T: binary; KB, MB, GB, TB: decimal)", false;
    // The module opens a volume of one sector.
    return CheckVolume(options->sizeBytes, options->sectorBytes, options->sectorBytes, error);
}

} // namespace kvtool
