// Fuzz target: a sequence of monitor operations chosen by the input, against a
// driver whose every reply (call result, bytes returned, magic, status, fields,
// volume length, bitmap size) also comes from the input. A model of the
// operations follows along and checks each result, each request sent, each out
// parameter and each trace line.
#include <sys/mman.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace kvfuzz {
namespace {

constexpr uint32_t kMagic = 0x4E4D5A51u; // "QZMN"
// Upper bound for the lengths the Bitmap step asks for: its 16-bit pick reaches at most 65535, so
// a copy of that length from the arena stays inside the mapping.
constexpr uint32_t kArenaBytes = 1u << 16;
const char kGuid[] = "{0f0e0d0c-0b0a-4908-8706-050403020100}";

// Request numbers become control codes four apart, so request 5 is 0x10700014.
constexpr uint32_t Code(int request) { return 0x10700000u + 4u * static_cast<uint32_t>(request); }

// Copies four bytes in host order, so AT may be unaligned. There is no bounds check: the caller
// must know that at + 4 fits, which is why the checks compare record sizes before they read reply
// fields.
uint32_t Le32(const std::vector<uint8_t> &b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}
uint64_t Le64(const std::vector<uint8_t> &b, size_t at) {
    uint64_t v;
    memcpy(&v, b.data() + at, 8);
    return v;
}
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
void Put64(std::vector<uint8_t> &b, size_t at, uint64_t v) { memcpy(b.data() + at, &v, 8); }

// A request as the module should send it: the magic, then zeros. Callers put in the few fields a
// request carries and compare the whole record, so a stray nonzero byte is caught too. SIZE must
// be at least 4.
std::vector<uint8_t> Fresh(size_t size) {
    std::vector<uint8_t> b(size, 0);
    Put32(b, 0, kMagic);
    return b;
}

// The smallest power of two up to 8192 that serves V: V <= g * 0x3FFFF8.
uint32_t GranularityFor(uint64_t v) {
    // A length of 0 or 0x3FFFF8 gives 1 and 0x3FFFF9 gives 2. The last length served is 8192 *
    // 0x3FFFF8 = 0x7FFFF0000.
    for (uint32_t g = 1; g <= 8192; g *= 2)
        if (v <= static_cast<uint64_t>(g) * 0x3FFFF8u) return g;
    // Zero stands for a volume too long to serve; CheckOpen then expects the open to stop after
    // the first length request.
    return 0;
}

// Pairs on both sides of a granularity step: 0x3FFFF8 and 0x3FFFF9 go from 1 to 2, 0x7FFFF0 and
// 0x7FFFF1 from 2 to 4, and 0x7FFFF0000 and 0x7FFFF0001 from 8192 to none.
const uint64_t kEdgeLengths[] = {0, 1, 0x3FFFF8, 0x3FFFF9, 0x7FFFF0, 0x7FFFF1, 1ull << 32, 0x7FFFF0000ull,
                                 0x7FFFF0001ull, ~0ull, 4095, 4096, 2048, 8};

// One driver call as the checks see it. SENT is copied before the reply is written, because the
// two usually share a buffer; REPLY is the whole output buffer afterwards, whatever RETURNED
// claims.
struct Exchange {
    uint32_t code;
    std::vector<uint8_t> sent;
    uint32_t outSize;
    bool replyInPlace; // output buffer is the input record
    bool ok;
    uint32_t returned;
    std::vector<uint8_t> reply;
};

// Every reply is made from the input. The bitmap address is the one thing it
// does not choose: the module trusts it, so it always names readable bytes.
class ScriptedDriver : public kvw::DeviceControlTarget {
public:
    explicit ScriptedDriver(uint8_t *arena) : arena_(arena) {}

    // Must run before each input, since the driver object outlives them all and would otherwise
    // carry the last length and cap over, making a run depend on earlier ones. INPUT is borrowed
    // and must live as long as calls can arrive.
    void Start(Bytes *input) {
        input_ = input;
        log.clear();
        lastLength_ = 0;
        lengthCap_ = ~0ull;
    }
    // While a volume opens, the second length request is kept to sizes whose
    // bitmap file stays around a megabyte (the file is written in full).
    void BeginOpen() { opening_ = true, lengthsInOpen_ = 0; }
    void EndOpen() { opening_ = false; }
    // Run sets this before asking for bitmap data, so that the reported size matches the caller's
    // length often enough to reach the copy.
    void SetLengthHint(uint32_t length) { lengthHint_ = length; }

    BOOL Control(DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD *returned,
                 DWORD *error) override {
        Bytes &src = *input_;
        Exchange x;
        x.code = code;
        x.sent.assign(static_cast<uint8_t *>(in), static_cast<uint8_t *>(in) + inSize);
        x.outSize = outSize;
        x.replyInPlace = out == in;
        // One byte shapes the reply: bits 0-2 the call result (only 7 fails), bits 3-4 the
        // returned count, bit 5 a status, bit 6 filler, bit 7 a damaged magic. A zero byte is thus
        // a plain success with the full count.
        const uint8_t mode = src.U8();
        const bool fail = (mode & 7) == 7;
        uint32_t count = outSize;
        switch ((mode >> 3) & 3) {
        case 2: count = src.U8(); break;
        // One byte short of the full record, or one byte where none was asked for. Only the
        // reported count changes; the buffer is still filled as usual.
        case 3: count = outSize ? outSize - 1 : 1; break;
        default: break;
        }
        // A failed call fills its buffer as well, so a module that reads the reply in spite of the
        // failure is seen by the model.
        if (out != nullptr && outSize >= 8) {
            auto *r = static_cast<uint8_t *>(out);
            // Every byte of the reply set, from two bytes of input.
            if (mode & 0x40) {
                uint32_t x = src.U16() | 1u;
                // Filling starts at byte 4, so in a shared buffer the request's own magic survives
                // as the reply's magic. This x is the generator state, not the exchange.
                for (uint32_t i = 4; i < outSize; ++i) r[i] = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
            }
            uint32_t status = 0;
            if (mode & 0x20) {
                switch (src.U8() & 3) {
                // 0x158 or zero in the low half under an arbitrary high half separates the
                // operations that look at 16 bits of status from those that look at all 32:
                // 0x00010000 passes request 1 but fails request 7.
                case 0: status = 0x158u | static_cast<uint32_t>(src.U16()) << 16; break;
                case 1: status = static_cast<uint32_t>(src.U16()) << 16; break;
                case 2: status = src.U32(); break;
                default: break;
                }
            }
            // Written even when it is zero, to clear the filler and keep success common. The
            // 20-byte length record is left out; the model checks no status in it.
            if (outSize != 20) memcpy(r + 4, &status, 4);
            if (code == Code(5) && outSize == 20) {
                uint64_t v = 0;
                switch (src.U8() & 3) {
                case 0: v = src.U16(); break;
                case 1: v = kEdgeLengths[src.U8() % (sizeof kEdgeLengths / sizeof kEdgeLengths[0])]; break;
                case 2: v = src.U64(); break;
                // Repeating the last length lets both length requests of an open agree.
                default: v = lastLength_; break;
                }
                // The test of opening_ comes first, so requests outside an open are not counted.
                // The first length fixes the granularity and with it the cap for the second.
                if (opening_ && ++lengthsInOpen_ == 1) {
                    const uint32_t g = GranularityFor(v);
                    // Twice what the granularity serves is at most 0x7FFFF0 units, about a
                    // megabyte at one bit each. An unserved length uses 1 so that the cap stays
                    // meaningful.
                    lengthCap_ = static_cast<uint64_t>(g ? g : 1) * 0x3FFFF8u * 2;
                } else if (opening_ && v > lengthCap_) {
                    // Folds the length into 0 to lengthCap_. The first request has already lowered
                    // the cap, so adding one cannot wrap to a zero divisor.
                    v %= lengthCap_ + 1;
                }
                lastLength_ = v;
                memcpy(r + 8, &v, 8);
            }
            // The dword at offset 28 is what Request1 expects to find in the caller's out
            // parameter.
            if (code == Code(1) && outSize == 52) {
                const uint32_t value = src.U32();
                memcpy(r + 28, &value, 4);
            }
            if (outSize == 164 && (code == Code(2) || code == Code(6))) {
                uint64_t size = lengthHint_;
                switch (src.U8() & 7) {
                case 0: size = lengthHint_ + 1; break;
                case 1: size = lengthHint_ - 1; break;
                // The low 32 bits still equal the hint, so a size comparison cut to 32 bits would
                // wrongly accept this reply.
                case 2: size = lengthHint_ + (1ull << 32); break;
                case 3: size = src.U64(); break;
                default: break;
                }
                memcpy(r + 80, &size, 8);
            }
            if (outSize == 164 && code == Code(2)) {
                // The cast loses nothing because Arena maps its memory below 4 GiB.
                const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arena_));
                memcpy(r + 88, &address, 4);
            }
            // The "| 1" makes the mask nonzero, so exactly one magic byte really changes.
            if (mode & 0x80) r[src.U8() & 3] ^= static_cast<uint8_t>(src.U8() | 1);
        }
        *returned = count;
        *error = 31;
        x.ok = !fail;
        x.returned = count;
        // Taken after the last edit to the buffer, since the model works out its expected results
        // from these bytes.
        if (out != nullptr) x.reply.assign(static_cast<uint8_t *>(out), static_cast<uint8_t *>(out) + outSize);
        log.push_back(std::move(x));
        return fail ? FALSE : TRUE;
    }

    std::vector<Exchange> log;

private:
    uint8_t *arena_;
    Bytes *input_ = nullptr;
    uint32_t lengthHint_ = 0;
    uint64_t lastLength_ = 0;
    uint64_t lengthCap_ = ~0ull;
    bool opening_ = false;
    int lengthsInOpen_ = 0;
};

// The bitmap's bytes, below 4 GiB: the record carries a 32-bit address.
uint8_t *Arena() {
    static uint8_t *arena = [] {
        void *p = mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) Fail("mmap below 4 GiB");
        auto *a = static_cast<uint8_t *>(p);
        for (uint32_t i = 0; i < kArenaBytes; ++i) a[i] = static_cast<uint8_t>(i * 7 + 3);
        return a;
    }();
    return arena;
}

// The module's volume handle as modelled. A failed device open leaves Invalid, closing a held
// handle leaves Null, and Held may outlast a failed open, so it is tracked apart from opened_.
enum class Handle { Invalid, Null, Held };
// Own covers files with the magic and those under four bytes, which the module may overwrite.
// Foreign files must keep their bytes.
enum class File { None, Own, Foreign };

// The bitmap file as the host sees it: whether it exists, its size, and
// whether it is the magic and zeros. No copy: files reach half a megabyte.
struct HostFile {
    bool exists = false;
    size_t size = 0;
    bool fresh = false; // "QZMN" then zeros
    std::vector<uint8_t> head; // the first 16 bytes
};

HostFile ReadHostFile() {
    // Both buffers are static so that the large allocations happen once, not for each open
    // checked.
    static std::vector<uint8_t> buffer(4u << 20);
    static const std::vector<uint8_t> zeros(4u << 20, 0);
    HostFile f;
    int fd = open(HostBitmapFile().c_str(), O_RDONLY);
    if (fd < 0) return f;
    f.exists = true;
    ssize_t got;
    while ((got = read(fd, buffer.data() + f.size, buffer.size() - f.size)) > 0) f.size += static_cast<size_t>(got);
    close(fd);
    // A file that fills the buffer might have been cut off, so the size must stay strictly below
    // it.
    KVF_CHECK(f.size < buffer.size(), f.size);
    // Sixteen bytes are enough to hold a whole foreign file, which Setup makes 4 to 11 bytes long.
    f.head.assign(buffer.begin(), buffer.begin() + static_cast<long>(std::min<size_t>(f.size, 16)));
    f.fresh = f.size >= 4 && memcmp(buffer.data(), "QZMN", 4) == 0 && memcmp(buffer.data() + 4, zeros.data(), f.size - 4) == 0;
    return f;
}

void WriteHostFile(const std::vector<uint8_t> &bytes) {
    int fd = open(HostBitmapFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    KVF_CHECK(fd >= 0);
    KVF_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Covers the count and magic only; the caller must test the call result itself. The count goes
// first, as in the model's other reply checks.
bool ReplyKept(const Exchange &x, uint32_t size) { return x.returned == size && Le32(x.reply, 0) == kMagic; }

// Holds the model beside the real monitor. Setup comes first, then any number of Step calls, then
// Finish once. Each step predicts from handle_, opened_, file_ and granularity_, calls the
// monitor, compares, and moves the model on; opened_ implies a held handle, but not the reverse.
class Run {
public:
    Run(Bytes &input, ScriptedDriver &driver) : in_(input), driver_(driver) {}

    void Setup() {
        // 512 is weighted. Zero means no sector size, so no bitmap file can be sized; 1 and 3
        // exercise rounding that may not assume a power of two.
        static const DWORD kSectorBytes[] = {512, 512, 512, 512, 4096, 0, 1, 3};
        sectorBytes_ = kSectorBytes[in_.U8() & 7];
        kvw::ResetAll();
        kvw::VolumeConfig config;
        config.letter = 'Q';
        config.guid = kGuid;
        config.rootDir = ScratchRoot();
        config.bytesPerSector = sectorBytes_;
        config.device = &driver_;
        kvw::MountVolume(config);
        // The sink captures this object, so Finish has to remove it before the Run goes away.
        kvw::SetDebugSink([this](const char *line) { lines_.emplace_back(line); });

        // The scratch directory is shared between inputs; a file left by the last one would
        // contradict file_.
        unlink(HostBitmapFile().c_str());
        switch (in_.U8() & 3) {
        case 1: {
            std::vector<uint8_t> own(4 + in_.U8(), 0);
            Put32(own, 0, kMagic);
            WriteHostFile(own);
            file_ = File::Own;
            break;
        }
        case 2: {
            foreign_.assign(4 + (in_.U8() & 7), 0);
            in_.Fill(foreign_.data(), foreign_.size());
            // Random bytes could happen to spell the magic, and the module would then rightly take
            // the file as its own.
            if (Le32(foreign_, 0) == kMagic) foreign_[0] ^= 1;
            WriteHostFile(foreign_);
            file_ = File::Foreign;
            break;
        }
        case 3: {
            std::vector<uint8_t> shortFile(in_.U8() & 3);
            in_.Fill(shortFile.data(), shortFile.size());
            WriteHostFile(shortFile);
            file_ = File::Own; // fewer than four bytes to read: the module's own
            break;
        }
        default: file_ = File::None; break;
        }
        monitor_ = NewMonitor();
    }

    void Step() {
        // Clearing both records first makes index 0 the first request of this step and lets an
        // empty log mean that nothing was sent.
        driver_.log.clear();
        lines_.clear();
        switch (in_.U8() % 16) {
        case 0: OpenDrive(); break;
        case 1: OpenPath(); break;
        case 2: Close(); break;
        case 3: case 4: Request1(); break;
        case 5: Simple(8); break;
        case 6: case 7: Info(); break;
        case 8: case 9: Bitmap(); break;
        case 10: Request7(); break;
        case 11: Length(); break;
        case 12: Simple(4); break;
        case 13: References(); break;
        case 14: Query(); break;
        default: OpenGood("Q:\\", "\\\\.\\Q:"); break;
        }
        // Checked after every operation, including those that should leave the open state alone.
        if (opened_) KVF_CHECK(Fields(monitor_).opened == 1);
        else KVF_CHECK(Fields(monitor_).opened == 0);
    }

    void Finish() {
        driver_.log.clear();
        // Drops the one reference the Run holds. It must come before the check for leftovers,
        // which would otherwise find the monitor still alive.
        monitor_->Release();
        KVF_CHECK(driver_.log.empty()); // destruction sends nothing
        CheckNothingLeft();
        if (file_ == File::Foreign) CheckForeignKept();
        kvw::SetDebugSink(nullptr);
        kvw::UnmountAll();
    }

private:
    // Checks the index before use, so a missing request is reported as a failed check. The
    // reference is good until the log is next cleared or added to.
    const Exchange &At(size_t i) {
        KVF_CHECK(driver_.log.size() > i, driver_.log.size(), i);
        return driver_.log[i];
    }
    void ExpectSent(size_t i, int request, const std::vector<uint8_t> &record) {
        const Exchange &x = At(i);
        KVF_CHECK(x.code == Code(request), x.code, request);
        KVF_CHECK(x.sent == record, request);
        // Request 3 has no output buffer; the others answer into the record they were sent in.
        if (request == 3) {
            KVF_CHECK(x.outSize == 0);
        } else {
            KVF_CHECK(x.outSize == record.size() && x.replyInPlace, x.outSize, request);
        }
    }
    void ExpectExchanges(size_t n) { KVF_CHECK(driver_.log.size() == n, driver_.log.size(), n); }
    void ExpectNoLines() { KVF_CHECK(lines_.empty(), lines_.size()); }

    void CheckForeignKept() {
        const HostFile f = ReadHostFile();
        KVF_CHECK(f.exists && f.size == foreign_.size() && f.head == foreign_);
    }

    void OpenDrive() {
        const uint8_t pick = in_.U8();
        // Odd picks give 'q' and bit 1 gives 'Q'. The rest are multiples of four, such as 'D'
        // (0x44), and cannot be either case of Q.
        const char letter = (pick & 1) ? 'q' : (pick & 2) ? 'Q' : static_cast<char>(pick);
        const int upper = toupper(static_cast<unsigned char>(letter));
        if (upper < 'A' || upper > 'Z') {
            // A character that is no letter is refused before anything changes, so a volume
            // already open stays open and the model is left as it was.
            KVF_CHECK(Listed(monitor_->OpenDrive(letter)) == kv::kDriveLetter);
            ExpectExchanges(0);
            return;
        }
        if (upper != 'Q') { // a drive the machine does not have
            KVF_CHECK(Listed(monitor_->OpenDrive(letter)) == kv::kOpenFailed);
            ExpectExchanges(0);
            opened_ = false;
            handle_ = Handle::Invalid;
            return;
        }
        // The letter keeps the case the caller gave: 'q' must produce a path with 'q'.
        const char device[] = {'\\', '\\', '.', '\\', letter, ':', '\0'};
        driver_.BeginOpen();
        const ResultCode code = Listed(monitor_->OpenDrive(letter));
        driver_.EndOpen();
        CheckOpen(code, device);
    }

    void OpenPath() {
        switch (in_.U8() & 3) {
        case 0:
            // A null path leaves an open volume alone, unlike the empty path below, which closes
            // it before failing.
            KVF_CHECK(Listed(monitor_->OpenVolume(nullptr)) == kv::kOpenNoPath);
            ExpectExchanges(0);
            return;
        case 1:
            KVF_CHECK(Listed(monitor_->OpenVolume("")) == kv::kOpenBadPath);
            ExpectExchanges(0);
            opened_ = false;
            if (handle_ == Handle::Held) handle_ = Handle::Null;
            return;
        case 2: {
            // The volume name is given with a trailing backslash and must reach the device path
            // without it.
            const std::string path = std::string("\\\\?\\Volume") + kGuid + "\\";
            const std::string device = std::string("\\\\?\\Volume") + kGuid;
            OpenGood(path.c_str(), device.c_str());
            return;
        }
        default:
            KVF_CHECK(Listed(monitor_->OpenVolume("R:\\")) == kv::kOpenFailed);
            ExpectExchanges(0);
            opened_ = false;
            handle_ = Handle::Invalid;
            return;
        }
    }

    void OpenGood(const char *path, const char *device) {
        driver_.BeginOpen();
        const ResultCode code = Listed(monitor_->OpenVolume(path));
        driver_.EndOpen();
        CheckOpen(code, device);
    }

    // The open of a volume that exists: the length, the granularity, then the
    // bitmap file.
    void CheckOpen(ResultCode code, const char *device) {
        // The device is open from here on even if a later stage fails, so a Length step after a
        // failed open still sends its request.
        handle_ = Handle::Held;
        opened_ = false;
        KVF_CHECK(strcmp(Fields(monitor_).devicePath, device) == 0);
        ExpectNoLines();
        ExpectSent(0, 5, Fresh(20));
        const Exchange &first = At(0);
        // A failed call, wrong count or wrong magic counts the same as a length out of range.
        granularity_ = first.ok && ReplyKept(first, 20) ? GranularityFor(Le64(first.reply, 8)) : 0;
        KVF_CHECK(Fields(monitor_).granularity == granularity_, Fields(monitor_).granularity, granularity_);
        if (granularity_ == 0) {
            KVF_CHECK(code == kv::kOpenNoGranularity, code);
            ExpectExchanges(1);
            return;
        }
        if (file_ == File::Foreign) {
            KVF_CHECK(code == kv::kFileForeign, code);
            ExpectExchanges(1);
            CheckForeignKept();
            return;
        }
        // Past the foreign check the module creates or replaces the file, so later opens find its
        // own.
        file_ = File::Own;
        uint32_t size = 0;
        if (sectorBytes_ != 0) {
            ExpectSent(1, 5, Fresh(20));
            const Exchange &second = At(1);
            const uint64_t v = second.ok && ReplyKept(second, 20) ? Le64(second.reply, 8) : 0;
            if (v != 0) {
                // One bit per granule plus one more, rounded up to bytes, then to sectors, plus a
                // spare sector. With length 4096, granularity 1 and 512-byte sectors: 4097 bits,
                // 513 bytes, two sectors, so three are written, 1536 bytes.
                const uint64_t n = (v + granularity_) / granularity_;
                const uint32_t b = static_cast<uint32_t>((n + 7) >> 3);
                const uint32_t t = b + sectorBytes_ - 1;
                size = (t / sectorBytes_ + 1) * sectorBytes_;
            }
            ExpectExchanges(2);
        } else {
            ExpectExchanges(1);
        }
        const HostFile content = ReadHostFile();
        KVF_CHECK(content.exists);
        // Also reached with a nonzero size: length 1 with one-byte sectors gives 2 bytes, too few
        // for the magic.
        if (size < 4) { // no size to write: the new file stays empty
            KVF_CHECK(code == kv::kFileNoSize, code);
            KVF_CHECK(content.size == 0, content.size);
            return;
        }
        KVF_CHECK(code == kv::kOk, code);
        opened_ = true;
        KVF_CHECK(content.size == size, content.size, size);
        KVF_CHECK(content.fresh);
    }

    // Closing succeeds in any state and may be repeated. Only a held handle becomes null; an
    // invalid one stays invalid.
    void Close() {
        KVF_CHECK(Listed(monitor_->CloseVolume()) == kv::kOk);
        ExpectExchanges(0);
        opened_ = false;
        if (handle_ == Handle::Held) handle_ = Handle::Null;
        const MonitorFields &f = Fields(monitor_);
        for (char c : f.devicePath) KVF_CHECK(c == 0);
        KVF_CHECK(f.volumeHandle == (handle_ == Handle::Null ? nullptr : INVALID_HANDLE_VALUE));
    }

    void Request1() {
        uint32_t low = in_.U32(), high = 0;
        switch (in_.U8() & 3) {
        case 0: low = 0; break;
        case 1: high = in_.U32(); break;
        default: break;
        }
        // The neighbours catch a write wider than 32 bits, and the odd start value shows whether
        // the slot was touched at all.
        struct {
            uint32_t before, value, after;
        } slot = {0x5EEDu, 0xC0FFEEu, 0xF00Du};
        const ResultCode code = Listed(monitor_->MonitorRequest1(low, high, &slot.value));
        KVF_CHECK(slot.before == 0x5EEDu && slot.after == 0xF00Du);
        ExpectNoLines();
        if (!opened_) {
            KVF_CHECK(code == kv::kRequest1NotOpen, code);
            ExpectExchanges(0);
            KVF_CHECK(slot.value == 0xC0FFEEu);
            return;
        }
        if (low == 0 && high == 0) {
            KVF_CHECK(code == kv::kRequest1NoTag, code);
            ExpectExchanges(0);
            KVF_CHECK(slot.value == 0xC0FFEEu);
            return;
        }
        // Request 7 with a 1 at offset 8 must go out before the tag. Its reply has no influence:
        // even if it fails, request 1 follows and alone decides the result.
        std::vector<uint8_t> pause = Fresh(164);
        Put32(pause, 8, 1);
        ExpectSent(0, 7, pause);
        std::vector<uint8_t> tag = Fresh(52);
        Put32(tag, 8, low);
        Put32(tag, 12, high);
        Put32(tag, 16, granularity_);
        ExpectSent(1, 1, tag);
        ExpectExchanges(2);
        const Exchange &x = At(1);
        if (x.returned != 52) {
            KVF_CHECK(code == kv::kRequest1ShortReply, code);
            KVF_CHECK(slot.value == 0xC0FFEEu);
            return;
        }
        if (Le32(x.reply, 0) != kMagic) {
            KVF_CHECK(code == kv::kRequest1Magic, code);
            KVF_CHECK(slot.value == 0xC0FFEEu);
            return;
        }
        // The value is handed out before the status is judged, so the caller gets it even when the
        // call or status makes the operation fail.
        KVF_CHECK(slot.value == Le32(x.reply, 28), slot.value);
        const uint32_t status = Le32(x.reply, 4) & 0xFFFFu;
        KVF_CHECK(code == (x.ok && (status == 0 || status == 0x158) ? kv::kOk : kv::kRequest1Status), code);
    }

    void Simple(int request) {
        const ResultCode code = Listed(request == 8 ? monitor_->MonitorRequest8() : monitor_->MonitorRequest4());
        if (!opened_) {
            KVF_CHECK(code == (request == 8 ? kv::kRequest8NotOpen : kv::kRequest4NotOpen), code);
            ExpectExchanges(0);
            return;
        }
        ExpectSent(0, request, Fresh(8));
        ExpectExchanges(1);
        const ResultCode failed = request == 8 ? kv::kRequest8Failed : kv::kRequest4Failed;
        // Only the call result counts here; a damaged magic, odd count or bad status in the reply
        // is ignored.
        KVF_CHECK(code == (At(0).ok ? kv::kOk : failed), code);
    }

    void Request7() {
        const uint32_t flag = (in_.U8() & 1) ? 0 : in_.U32();
        const ResultCode code = Listed(monitor_->MonitorRequest7(flag));
        if (!opened_) {
            KVF_CHECK(code == kv::kRequest7NotOpen, code);
            ExpectExchanges(0);
            return;
        }
        std::vector<uint8_t> record = Fresh(164);
        // The flag is inverted on the wire: 0 sends 1, and any other value sends 0.
        Put32(record, 8, flag == 0 ? 1 : 0);
        ExpectSent(0, 7, record);
        ExpectExchanges(1);
        const Exchange &x = At(0);
        if (Le32(x.reply, 0) != kMagic) {
            KVF_CHECK(code == kv::kRequest7Magic, code);
            return;
        }
        // All 32 status bits must be zero here, and the returned count is not considered.
        KVF_CHECK(code == (x.ok && Le32(x.reply, 4) == 0 ? kv::kOk : kv::kRequest7Status), code);
    }

    void Info() {
        const bool null = (in_.U8() & 15) == 0;
        struct {
            uint8_t before[16];
            MonitorBitmapInfo info;
            uint8_t after[16];
        } host;
        // A known fill, padding included, allows whole-struct comparison when nothing may have
        // been written.
        memset(&host, 0xA5, sizeof host);
        const auto untouched = host;
        driver_.SetLengthHint(in_.U16());
        const ResultCode code = Listed(monitor_->GetMonitorBitmapInfo(null ? nullptr : &host.info));
        KVF_CHECK(memcmp(host.before, untouched.before, 16) == 0 && memcmp(host.after, untouched.after, 16) == 0);
        KVF_CHECK(host.info.filler == untouched.info.filler); // never written
        if (null || !opened_) {
            KVF_CHECK(code == (null ? kv::kInfoNoRecord : kv::kInfoNotOpen), code);
            ExpectExchanges(0);
            KVF_CHECK(memcmp(&host, &untouched, sizeof host) == 0);
            ExpectNoLines();
            return;
        }
        ExpectSent(0, 6, Fresh(164));
        ExpectExchanges(1);
        const Exchange &x = At(0);
        ResultCode expected = kv::kOk;
        // The order matters when several things are wrong: a short reply with a bad magic must
        // report the short reply. Unlike request 1, status 0x158 is an error here.
        if (x.returned != 164) expected = kv::kInfoShortReply;
        else if (Le32(x.reply, 0) != kMagic) expected = kv::kInfoMagic;
        else if (!x.ok || (Le32(x.reply, 4) & 0xFFFFu) != 0) expected = kv::kInfoStatus;
        KVF_CHECK(code == expected, code, expected);
        if (code != kv::kOk) {
            KVF_CHECK(memcmp(&host, &untouched, sizeof host) == 0);
            ExpectNoLines();
            return;
        }
        const MonitorBitmapInfo &i = host.info;
        KVF_CHECK(i.driverQword1 == Le64(x.reply, 44) && i.driverQword2 == Le64(x.reply, 52) &&
                  i.driverDword1 == Le32(x.reply, 68) && i.driverQword3 == Le64(x.reply, 72) &&
                  i.bitmapSize == Le64(x.reply, 80) && i.driverDword2 == Le32(x.reply, 20) &&
                  i.driverDword3 == Le32(x.reply, 28));
        KVF_CHECK(lines_.size() == 1);
        KVF_CHECK(lines_[0] == "KestrovanGetMonitorBitmapInfo size=" + std::to_string(Le64(x.reply, 80)) + "\n");
    }

    void Bitmap() {
        const bool null = (in_.U8() & 15) == 0;
        const uint8_t pick = in_.U8();
        // Half the picks stay under 512, which makes the zero length reachable and most copies
        // quick.
        const uint32_t length = (pick & 1) ? in_.U16() % (kArenaBytes + 1) : in_.U16() & 0x1FF;
        constexpr size_t kGuard = 16;
        static uint8_t host[kArenaBytes + 2 * kGuard];
        static uint8_t pattern[kArenaBytes + 2 * kGuard];
        if (pattern[0] == 0) memset(pattern, 0xA5, sizeof pattern);
        // Resets only the bytes this step can check, not the whole 64 KiB buffer.
        memset(host, 0xA5, length + 2 * kGuard);
        driver_.SetLengthHint(length);
        const ResultCode code = Listed(monitor_->GetMonitorBitmap(null ? nullptr : host + kGuard, length));
        // Nothing before the buffer or beyond length.
        KVF_CHECK(memcmp(host, pattern, kGuard) == 0 && memcmp(host + kGuard + length, pattern, kGuard) == 0);
        auto untouched = [&] { return memcmp(host + kGuard, pattern, length) == 0; };
        if (null || length == 0 || !opened_) {
            // A missing buffer is reported ahead of a volume that is not open.
            KVF_CHECK(code == (null || length == 0 ? kv::kBitmapNoBuffer : kv::kBitmapNotOpen), code);
            ExpectExchanges(0);
            KVF_CHECK(untouched());
            ExpectNoLines();
            return;
        }
        ExpectSent(0, 2, Fresh(164));
        const Exchange &x = At(0);
        if (x.returned != 164 || Le32(x.reply, 0) != kMagic) {
            KVF_CHECK(code == (x.returned != 164 ? kv::kBitmapShortReply : kv::kBitmapMagic), code);
            ExpectExchanges(1);
            KVF_CHECK(untouched());
            ExpectNoLines();
            return;
        }
        const uint64_t size = Le64(x.reply, 80);
        // The trace line is due once count and magic are right, so it also appears when the length
        // or status then fails.
        KVF_CHECK(lines_.size() == 1);
        KVF_CHECK(lines_[0] == "KestrovanGetMonitorBitmap sys=" + std::to_string(size) + ",buf=" +
                                   std::to_string(length) + "\n");
        if (size != length || !x.ok || (Le32(x.reply, 4) & 0xFFFFu) != 0) {
            KVF_CHECK(code == (size != length ? kv::kBitmapLength : kv::kBitmapStatus), code);
            ExpectExchanges(1); // no request 3
            KVF_CHECK(untouched());
            return;
        }
        KVF_CHECK(memcmp(host + kGuard, Arena(), length) == 0);
        // The copy is checked first because it must stand even if request 3 fails and the result
        // becomes kBitmapReturn.
        ExpectSent(1, 3, x.reply); // the reply, byte for byte
        ExpectExchanges(2);
        KVF_CHECK(code == (At(1).ok ? kv::kOk : kv::kBitmapReturn), code);
    }

    void Length() {
        struct {
            uint64_t before, value, after;
        } slot = {0x5EEDu, 0xC0FFEE00C0FFEEull, 0xF00Du};
        const ResultCode code = Listed(monitor_->GetVolumeLength(&slot.value));
        KVF_CHECK(slot.before == 0x5EEDu && slot.after == 0xF00Du);
        // Only the handle matters, not opened_: a volume whose open failed at the bitmap file can
        // still report its length.
        if (handle_ != Handle::Held) {
            KVF_CHECK(code == (handle_ == Handle::Null ? kv::kLengthHandleNull : kv::kLengthHandleInvalid), code);
            ExpectExchanges(0);
            KVF_CHECK(slot.value == 0xC0FFEE00C0FFEEull);
            return;
        }
        ExpectSent(0, 5, Fresh(20));
        ExpectExchanges(1);
        const Exchange &x = At(0);
        ResultCode expected = kv::kOk;
        // Here the failed call outranks a short count, the reverse of the bitmap operations.
        if (!x.ok) expected = kv::kLengthCallFailed;
        else if (x.returned != 20) expected = kv::kLengthShortReply;
        else if (Le32(x.reply, 0) != kMagic) expected = kv::kLengthMagic;
        KVF_CHECK(code == expected, code, expected);
        KVF_CHECK(slot.value == (code == kv::kOk ? Le64(x.reply, 8) : 0xC0FFEE00C0FFEEull));
    }

    void References() {
        // Both calls return 0, not the count, so the count is read from the fields. The pair must
        // balance, or the single Release in Finish would not destroy the monitor.
        KVF_CHECK(monitor_->AddRef() == 0);
        KVF_CHECK(Fields(monitor_).refCount == 2);
        KVF_CHECK(VXCanUnloadNow() == 0);
        KVF_CHECK(monitor_->Release() == 0);
        KVF_CHECK(Fields(monitor_).refCount == 1);
        ExpectExchanges(0);
    }

    void Query() {
        // The pointer starts out holding its own address, a value that shows any write, even one
        // of null.
        void *out = &out;
        const bool null = in_.U8() & 1;
        const ResultCode code = Listed(monitor_->QueryInterface(in_.U32(), null ? nullptr : &out));
        KVF_CHECK(code == (null ? kv::kMonitorQueryNoOut : kv::kMonitorQueryRefused), code);
        KVF_CHECK(out == &out);
    }

    Bytes &in_;
    ScriptedDriver &driver_;
    IDiskMonitor *monitor_ = nullptr;
    DWORD sectorBytes_ = 512;
    File file_ = File::None;
    std::vector<uint8_t> foreign_;
    Handle handle_ = Handle::Invalid;
    bool opened_ = false;
    uint32_t granularity_ = 0;
    std::vector<std::string> lines_;
};

} // namespace
} // namespace kvfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace kvfuzz;
    // Static, so the arena is looked up once; Start clears what one input could pass to the next.
    static ScriptedDriver driver(Arena());
    Bytes input(data, size);
    driver.Start(&input);
    Run run(input, driver);
    run.Setup();
    // The step limit bounds the time spent on a long input, as each open can write and read back a
    // file of about a megabyte.
    for (int steps = 0; steps < 48 && !input.Empty(); ++steps) run.Step();
    run.Finish();
    return 0;
}
