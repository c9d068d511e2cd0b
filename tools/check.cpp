/*
 * Tests the driver behind one volume and prints a verdict for what it answers. ParseCheckArgs
 * turns the command line into options, and RunCheck hands them to a Checker, which loads the
 * module, opens the device and then takes one of two ways: it holds single replies to the module's
 * checks and drives the module through a cycle, or it leaves the work to CheckSemantics. Both ways
 * end in the version query, the cleanup and a tally. The steps share one link to the driver and
 * the pass and fail counts, and request 6's answer decides which later requests are sent.
 */
#include "tools/check.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>

#include "frame/result.h"
#include "frame/sys.h"
#include "kestrovan/hostkit_bits.h"
#include "monitor/bitmapfile/sizing.h"
#include "monitor/driver/records.h"
#include "monitor/driver/requests.h"
#include "refdriver/monitor_driver.h"
#include "refdriver/version_query.h"
#include "hostio/explain.h"
#include "demo/report.h"
#include "tools/check_semantic.h"
#include "tools/commands.h"

#if !defined(_WIN32)
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace kvtool {

namespace {

constexpr uint64_t kCheckTag = 0x4B5643484B000001ull; // "KVCHK", job 1
// The reference driver's volume: 1 GiB in 512-byte units.
constexpr uint64_t kReferenceUnits = 2 * 1024 * 1024;

// The cast matters: isalpha is undefined for a negative value, which a plain char above 0x7F can
// be.
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

std::string Hex32(uint32_t v) { return FormatHex(v); }

const char *RequestName(int request) {
    switch (request) {
    case 1: return "start or continue a tag";
    case 2: return "take the bitmap";
    case 3: return "hand the bitmap back";
    case 4: return "clear";
    case 5: return "volume length";
    case 6: return "bitmap info";
    case 7: return "pause or resume";
    case 8: return "end the epoch";
    }
    return "?";
}

// Request 9's capability bits in words, by bit.
const char *const kCapabilityNames[kvref::kCapabilityCount] = {
    "a clean shutdown persists the epoch",
    "epoch numbers never repeat across restarts",
    "access is checked",
    "trims, zeroing and offloaded writes are marked",
    "the missed-writes bit waits for a request 6 that reported it",
};

// The tracking bit is put into words only while an epoch runs; without one the text is just "no
// epoch", whatever that bit says.
std::string StateText(uint32_t state) {
    std::string text = (state & kv::kStateEpochRunning) ? "epoch running" : "no epoch";
    if (state & kv::kStateEpochRunning) text += (state & kv::kStateTracking) ? ", tracking" : ", paused";
    return text;
}

// How the tool's own requests reach the driver: DeviceIoControl on the
// volume handle, or (the reference driver under Windows, which the test kit
// puts behind the module's imports only) the driver itself.
struct Link {
    HANDLE volume = INVALID_HANDLE_VALUE;
    kvref::MonitorDriver *direct = nullptr;

    // One buffer serves as input and output, so a reply overwrites the request that was sent. An
    // outSize of 0 passes no output buffer at all, as request 3 needs. Both results are zeroed
    // first because callers pass uninitialized variables and print them after a failure.
    bool Send(uint32_t code, void *record, uint32_t inSize, uint32_t outSize, DWORD *returned, DWORD *error) {
        *returned = 0;
        *error = 0;
        if (direct != nullptr) {
            uint32_t got = 0, why = 0;
            const bool ok = direct->Control(code, record, inSize, outSize == 0 ? nullptr : record, outSize, &got, &why);
            *returned = got;
            *error = why;
            return ok;
        }
        // Cleared so that a failing call which sets no error is reported as error 0 and not with a
        // number left by some earlier call.
        SetLastError(0);
        const bool ok =
            DeviceIoControl(volume, code, record, inSize, outSize == 0 ? nullptr : record, outSize, returned, nullptr) != 0;
        if (!ok) *error = GetLastError();
        return ok;
    }
};

// Whether `bytes` bytes at a 32-bit address of this process can be read.
bool Readable(uint32_t address, uint64_t bytes) {
    // Address 0 is refused before the size is looked at, so a null bitmap address fails even with
    // a length of 0.
    if (address == 0) return false;
#if defined(_WIN32)
    uintptr_t at = address;
    const uintptr_t end = at + static_cast<uintptr_t>(bytes);
    // VirtualQuery describes one run of pages with the same attributes, and the range may cross
    // several. Each turn goes on from the end of the region just seen: for 0x3000 bytes at 0x10000
    // and a region ending at 0x11000, the next query is at 0x11000.
    while (at < end) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<void *>(at), &info, sizeof info) == 0) return false;
        const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        // A guard page carries a readable protection as well, yet the first touch of it raises an
        // exception, so it has to be ruled out separately.
        if (info.State != MEM_COMMIT || !(info.Protect & readable) || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)))
            return false;
        at = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    }
    return true;
#else
    // The kernel reads it for us and says EFAULT where it cannot.
    std::vector<uint8_t> copy(static_cast<size_t>(bytes));
    iovec local{copy.data(), copy.size()};
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), copy.size()};
    // The call may copy only the part before an unreadable page and return that smaller count, so
    // the count is compared with the whole length; an error gives -1 and fails the same way.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(copy.size());
#endif
}

class Checker {
public:
    Checker(const CheckOptions &o, HostBackend &host, std::ostream &out, std::ostream &err)
        : o_(o), host_(host), out_(out), err_(err) {}

    // Gives kExitOk only when no check failed; skipped requests do not count against the driver. A
    // volume that cannot be prepared gives kExitUsage, and the module, loaded by then, is unloaded
    // first.
    int Run() {
        // The module first: under Windows the test kit attaches to it, and
        // the reference driver is set behind it afterwards.
        std::string error;
        if (!host_.LoadModule(&error)) return err_ << "kestrovan: " << error << "\n", kExitFailed;
        loaded_ = true;
        std::string problem = Prepare();
        if (!problem.empty()) {
            Cleanup();
            return err_ << "kestrovan: check " << o_.volume << ": " << problem << "\n", kExitUsage;
        }
        out_ << "kestrovan check " << o_.volume << " \xE2\x80\x94 the driver on " << devicePath_
             << (driver_ ? " (the reference driver" + std::string(o_.spoiled.empty() ? "" : ", replies spoiled") + ")"
                         : std::string())
             << (o_.semantic ? ", held to the rules a backup relies on\n"
                             : ", each reply held to Kestrovan.dll's checks in their order\n");
        if (o_.all)
            out_ << "--all: requests 1, 3, 4 and 8 as well. Request 3 hands the bitmap back, and the driver\n"
                    "  drops the changes it held; request 4 clears every recorded change; request 8 ends the\n"
                    "  epoch; request 1 starts a new one with the check's own tag. The next backup of this\n"
                    "  volume must be a full copy.\n";
        // Requests must come before Cycle: it finds out whether the bitmap's address can be read
        // and leaves that in unreadable_, which Cycle looks at before it lets the module copy the
        // bitmap.
        if (o_.semantic) Semantic();
        else {
            Requests();
            Cycle();
        }
        VersionQuery();
        Cleanup();
        out_ << (failed_ == 0 ? "every check passed" : std::to_string(failed_) + " of the checks failed") << " ("
             << passed_ << " passed, " << failed_ << " failed, " << skipped_ << " skipped)\n";
        return failed_ == 0 ? kExitOk : kExitFailed;
    }

private:
    // Returns an empty string on success, else the problem in words. It may stop halfway, with the
    // volume mounted but no handle open; Run then calls Cleanup, which undoes only what was done.
    std::string Prepare() {
        // The device path as the module makes it from the volume's path.
        if (o_.drive != 0) {
            // Drive q becomes \\.\Q:, the name of the volume's device and not of its root folder.
            devicePath_ = std::string("\\\\.\\") + static_cast<char>(std::toupper(o_.drive)) + ":";
        } else {
            // A volume name keeps its text but for the prefix, which is forced to \\?\, and a
            // closing backslash, which is dropped: with it the name would mean the root folder of
            // the volume. ParseCheckArgs accepts only names longer than four characters here, so
            // the two indexes are in range.
            devicePath_ = o_.volume;
            devicePath_[1] = '\\';
            devicePath_[2] = '?';
            if (devicePath_.back() == '\\') devicePath_.pop_back();
        }
        if (o_.reference) {
            driver_.reset(new kvref::MonitorDriver(kReferenceUnits));
            // As a machine in the field has it: a backup tool tracks writes.
            kv::MonitorTagRecord start = kv::FreshRecord<kv::MonitorTagRecord>();
            start.tag = 0x4B56484F53540001ull; // "KVHOST": another job's tag
            start.granularity = kv::GranularityForLength(kReferenceUnits);
            uint32_t got = 0, why = 0;
            driver_->Control(kv::kRequest1StartTag, &start, sizeof start, &start, sizeof start, &got, &why);
            driver_->RecordWrite(0, 4096);
            driver_->RecordWrite(1 << 20, 64 << 10);
            kvref::MonitorDriver::Broken broken = kvref::MonitorDriver::Broken::None;
            if (!o_.brokenRule.empty()) ParseBrokenRule(o_.brokenRule, &broken);
            // Broken rules and spoiled replies are set after the start request and the two writes,
            // so that this preparation runs on a driver that still behaves.
            driver_->Break(broken);
            for (const SpoiledReply &s : o_.spoiled) {
                kvref::ReplyFault fault;
                // The kinds exclude one another, so a fault gets just one of these flags; `status`
                // is of use only with the Status kind. Several options for different requests each
                // set a fault of their own.
                fault.failCall = s.kind == SpoiledReply::FailCall;
                fault.dropMagic = s.kind == SpoiledReply::NoMagic;
                fault.overrideReturned = s.kind == SpoiledReply::Short;
                fault.overrideStatus = s.kind == SpoiledReply::Status;
                fault.status = s.status;
                fault.partReadable = s.kind == SpoiledReply::PartReadable;
                driver_->SetFault(s.request, fault, -1);
            }
            VolumePlace mount;
            mount.drive = static_cast<char>(std::toupper(o_.drive));
            mount.root = o_.root;
            // The place is examined before anything is mounted, and mounted_ is set only after the
            // mount has succeeded, so an early return leaves Cleanup nothing to unmount.
            const std::string why2 = host_.CheckPlace(mount);
            if (!why2.empty()) return why2;
            std::string error;
            if (!host_.MountVolume(mount, driver_.get(), &error)) return error;
            mounted_ = true;
#if defined(_WIN32)
            // From here Link::Send calls the driver object and passes the handle by. The device is
            // opened below all the same, as a test that the module's way of opening it works.
            link_.direct = driver_.get();
#endif
        }
        // Opened as the module opens it: reading and writing, shared; once
        // more sharing reading only when another opener holds it for writing.
        link_.volume = CreateFileA(devicePath_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (link_.volume == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
            link_.volume = CreateFileA(devicePath_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_READONLY, nullptr);
        // After a second try GetLastError speaks of that try, not of the first one.
        if (link_.volume == INVALID_HANDLE_VALUE)
            return "cannot open " + devicePath_ + " as the module does (error " + std::to_string(GetLastError()) +
                   "): " + DescribeCode(kv::kOpenFailed);
        return "";
    }

    // Undoes the steps in reverse: the handle is closed before its volume is unmounted, and the
    // module goes last. Each mark is reset as its step is undone, so a second call does nothing.
    // An unload error is dropped, as the verdicts are already printed.
    void Cleanup() {
        if (link_.volume != INVALID_HANDLE_VALUE) CloseHandle(link_.volume);
        link_.volume = INVALID_HANDLE_VALUE;
        if (mounted_) host_.UnmountVolume();
        mounted_ = false;
        std::string ignored;
        if (loaded_) host_.UnloadModule(&ignored);
        loaded_ = false;
    }

    // One request's verdict: the first failed check, named with the code a
    // host would get from the module.
    void Verdict(int request, const std::string &note, const std::string &failure, ResultCode code = 0) {
        out_ << "request " << request << " (" << Hex32(kv::RequestCode(request)) << ", "
             << RequestName(request) << "): ";
        // An empty `failure` is what makes a pass; `note` is printed only then, and `code` only
        // with a failure. Callers can therefore build all three without asking first how the
        // request went.
        if (failure.empty()) {
            ++passed_;
            out_ << "pass" << (note.empty() ? "" : " \xE2\x80\x94 " + note) << "\n";
            return;
        }
        ++failed_;
        out_ << "FAIL \xE2\x80\x94 " << failure;
        if (code != 0) out_ << "; the module answers " << DescribeCode(code);
        out_ << "\n";
    }
    void Skip(int request, const std::string &why) {
        ++skipped_;
        out_ << "request " << request << " (" << Hex32(kv::RequestCode(request)) << ", "
             << RequestName(request) << "): skipped \xE2\x80\x94 " << why << "\n";
    }

    static std::string CallFailed(DWORD error) { return "the call failed (error " + std::to_string(error) + ")"; }
    template <class Record>
    static std::string MagicLost(const Record &r) {
        return "magic not kept (" + Hex32(r.magic) + ", not \"QZMN\")";
    }
    static std::string Short(DWORD returned, size_t size) {
        return "bytes returned " + std::to_string(returned) + ", not " + std::to_string(size);
    }
    static std::string BadStatus(uint32_t status, const char *rule) {
        return "status " + Hex32(status) + " (" + rule + ")";
    }

    // A reply the module's checks refused, in words: `code` is what they
    // gave, `shortCode`, `magicCode`, `statusCode` the codes of the
    // operation's count, magic and status checks; any other is `other`.
    template <class Record>
    static std::string Refusal(ResultCode code, bool ok, DWORD error, DWORD got, const Record &r, ResultCode shortCode,
                               ResultCode magicCode, ResultCode statusCode, const char *statusRule,
                               const std::string &other = "") {
        // The success code is tested first, so a caller whose operation lacks one of the three
        // checks can pass kOk in its place and that line never matches. The status code also
        // stands for a call that failed outright, and `ok` tells the two apart. Request 2 has a
        // further check, of the size, and brings its own words for it in `other`.
        if (code == kv::kOk) return "";
        if (code == shortCode) return Short(got, sizeof r);
        if (code == magicCode) return MagicLost(r);
        if (code == statusCode) return ok ? BadStatus(r.status, statusRule) : CallFailed(error);
        return other;
    }

    void Requests() {
        // 5: the length, as ChooseGranularity and GetVolumeLength ask it.
        uint64_t length = 0;
        {
            // Request 5 has a code of its own for a failed call, so its refusals are told apart
            // here and not by Refusal. The granularity is tested last, on a reply already
            // accepted, because a host would only meet that problem when it opens the volume.
            kv::MonitorLengthRecord r = kv::FreshRecord<kv::MonitorLengthRecord>();
            DWORD got, error;
            const bool ok = link_.Send(kv::kRequest5Length, &r, sizeof r, sizeof r, &got, &error);
            const ResultCode code = kv::CheckLengthReply(ok, got, r);
            if (code == kv::kLengthCallFailed) Verdict(5, "", CallFailed(error), code);
            else if (code == kv::kLengthShortReply) Verdict(5, "", Short(got, sizeof r), code);
            else if (code != kv::kOk) Verdict(5, "", MagicLost(r), code);
            else if (kv::GranularityForLength(r.volumeLength) == 0)
                Verdict(5, "", std::to_string(r.volumeLength) + " units is more than any granularity covers",
                        kv::kOpenNoGranularity);
            else {
                // Set only by a reply that passed. It stays 0 otherwise, and request 1 below then
                // falls back to a granularity of 1.
                length = r.volumeLength;
                // The block count is rounded up, so that a part block at the end has its bit: 1000
                // units at granularity 16 are (1000 + 15) / 16 = 63 blocks, not 62.
                const uint32_t g = kv::GranularityForLength(length);
                Verdict(5, std::to_string(length) + " units; granularity " + std::to_string(g) + ", a bitmap of " +
                               std::to_string(kvhk_bitmap_bytes((length + g - 1) / g)) + " bytes",
                        "");
            }
        }
        // 6: what GetMonitorBitmapInfo hands the host.
        kv::MonitorBitmapRecord info{};
        const bool described = Describe(&info, true);
        // Without a good description the state counts as 0, and request 7 is skipped: sending it
        // blind could pause a driver that was tracking.
        const uint32_t state = described ? info.driverDword2 : 0;

        // 7 to the state found, so that nothing changes.
        if (!described) Skip(7, "request 6 gave no state to keep");
        else if (!(state & kv::kStateEpochRunning)) Skip(7, "no epoch running: nothing to pause or resume");
        else {
            // The state found is sent back as it was: a tracking driver gets flag 1, which
            // Request7 turns into invertedFlag 0. Request 6 is then asked again, and only the
            // epoch and tracking bits are compared, since other state bits may change on their
            // own.
            const bool tracking = (state & kv::kStateTracking) != 0;
            std::string failure;
            const ResultCode code = Request7(tracking ? 1 : 0, &failure);
            kv::MonitorBitmapRecord after{};
            std::string note = "sent with invertedFlag " + std::to_string(tracking ? 0 : 1) + " (" +
                               (tracking ? "tracking, as found" : "paused, as found") + ")";
            if (code == kv::kOk && Describe(&after, false) && ((after.driverDword2 ^ state) & (kv::kStateEpochRunning | kv::kStateTracking)))
                Verdict(7, "", "the state was " + StateText(state) + " and is now " + StateText(after.driverDword2));
            else if (code == kv::kOk)
                Verdict(7, note, "");
            else
                Verdict(7, "", failure, code);
        }

        if (o_.all) {
            // 1 with the check's tag, as MonitorRequest1 sends it (after its
            // request 7 with invertedFlag 1).
            std::string ignored;
            // The outcome of this pause is not judged; the verdict that follows is about request 1
            // alone.
            Request7(0, &ignored);
            kv::MonitorTagRecord r = kv::FreshRecord<kv::MonitorTagRecord>();
            r.tag = kCheckTag;
            r.granularity = length != 0 ? kv::GranularityForLength(length) : 1;
            DWORD got, error;
            const bool ok = link_.Send(kv::kRequest1StartTag, &r, sizeof r, sizeof r, &got, &error);
            const ResultCode code = kv::CheckTagReply(ok, got, r, [] {});
            Verdict(1, "tag " + FormatHex(kCheckTag) + ", replyValue " + std::to_string(r.replyValue),
                    Refusal(code, ok, error, got, r, kv::kRequest1ShortReply, kv::kRequest1Magic, kv::kRequest1Status,
                            "its low 16 bits must be 0 or 0x158"),
                    code);
            // The new epoch may have a bitmap of another size, and request 2 must be held to that
            // one. Describe leaves `info` alone when it fails, so the size is zeroed by hand; a
            // stale one would let request 2 go ahead.
            if (!Describe(&info, false)) info.bitmapSize = 0;
        }

        // 2, and 3 only with --all: a driver must cope with a request 2 that
        // no request 3 follows.
        if (!described || info.bitmapSize == 0) {
            Skip(2, "request 6 reports no bitmap (bitmapSize 0): start tracking first (a host's MonitorRequest1, "
                    "or --all)");
            if (o_.all) Skip(3, "no request 2 to hand back");
        } else {
            kv::MonitorBitmapRecord r = kv::FreshRecord<kv::MonitorBitmapRecord>();
            DWORD got, error;
            const bool ok = link_.Send(kv::kRequest2TakeBitmap, &r, sizeof r, sizeof r, &got, &error);
            // Request 6 refused a size above 32 bits: this one is a host's buffer.
            const ResultCode code =
                kv::CheckBitmapReply(ok, got, r, static_cast<uint32_t>(info.bitmapSize), [] {});
            std::string failure = Refusal(code, ok, error, got, r, kv::kBitmapShortReply, kv::kBitmapMagic,
                                          kv::kBitmapStatus, "its low 16 bits must be 0",
                                          "bitmapSize " + std::to_string(r.bitmapSize) + ", not request 6's " +
                                              std::to_string(info.bitmapSize) + " (a host's buffer)");
            // Asked only of a reply that passed the module's checks, since the address in a
            // refused one means nothing. The result outlives this method, for Cycle.
            unreadable_ = code == kv::kOk && !Readable(r.bitmapAddress, r.bitmapSize);
            if (unreadable_)
                failure = std::to_string(r.bitmapSize) + " bytes at " + Hex32(r.bitmapAddress) +
                          " cannot be read in this process (bitmapAddress)";
            Verdict(2,
                    std::to_string(r.bitmapSize) + " bytes readable at " + Hex32(r.bitmapAddress) +
                        (o_.all ? "" : "; request 3 not sent, the changes stay with the driver"),
                    failure, code);
            if (o_.all) {
                // A bitmap that could not be read counts as a failure here too, although the reply
                // itself passed, so request 3 is not sent after it either.
                if (!failure.empty()) Skip(3, "request 2 failed: the module sends no request 3 then");
                else {
                    // The record exactly as request 2's reply left it, no output.
                    const bool back = link_.Send(kv::kRequest3ReturnBitmap, &r, sizeof r, 0, &got, &error);
                    Verdict(3, "the record handed back as the reply left it", back ? "" : CallFailed(error),
                            kv::kBitmapReturn);
                }
            }
        }

        if (o_.all) {
            for (int request : {4, 8}) {
                kv::MonitorSimpleRecord r = kv::FreshRecord<kv::MonitorSimpleRecord>();
                DWORD got, error;
                const bool ok = link_.Send(request == 4 ? kv::kRequest4Clear : kv::kRequest8End, &r, sizeof r,
                                           sizeof r, &got, &error);
                Verdict(request, "the reply is not examined", ok ? "" : CallFailed(error),
                        request == 4 ? kv::kRequest4Failed : kv::kRequest8Failed);
            }
        }
    }

    // The rules a backup relies on, through a file the check writes on the volume.
    void Semantic() {
        // The warning is printed before the first request goes out, so it is on the screen even
        // when the check stops partway.
        out_ << "--semantic: the check writes KVCHECK.TMP in the volume's root and starts, hands back and ends\n"
                "  epochs of its own tags. The changes the driver held are handed back, the epoch that ran is\n"
                "  gone, and the next backup of this volume must be a full copy. Run it on a quiet volume.\n";
        SemanticLink link;
        // The requests take the same route as the other checks', handle or driver object. The
        // function holds `this`, so the link must not outlive the Checker; as a local variable it
        // does not.
        link.send = [this](uint32_t code, void *record, uint32_t inSize, uint32_t outSize, DWORD *returned,
                           DWORD *error) { return link_.Send(code, record, inSize, outSize, returned, error); };
        link.readable = Readable;
        // Drive Q gives Q:\KVCHECK.TMP. A volume name keeps its closing backslash here, or gets
        // one, because a file needs the root folder's path and not the device's.
        link.file = o_.drive != 0 ? std::string(1, static_cast<char>(std::toupper(o_.drive))) + ":\\KVCHECK.TMP"
                                  : o_.volume + (o_.volume.back() == '\\' ? "" : "\\") + "KVCHECK.TMP";
        // Null when a real driver is checked; the counts go along by address, so these verdicts
        // land in the same tally.
        link.driver = driver_.get();
        CheckSemantics(link, out_, &passed_, &failed_);
    }

    // Request 9, which the module never sends: what the driver says of
    // itself. Not a check (the contract recommends it); a driver without it
    // is version 0 with none of the capabilities.
    void VersionQuery() {
        kvref::QueryRecord r{};
        r.magic = kv::kRecordMagic;
        DWORD got, error;
        const bool ok = link_.Send(kvref::kRequest9Query, &r, sizeof r, sizeof r, &got, &error);
        std::string why;
        // The tests go from the call to the count, the magic and the status, and the first to fail
        // gives the reason: a field says nothing while the reply that should have filled it is in
        // doubt.
        if (!ok) why = CallFailed(error);
        else if (got != sizeof r) why = Short(got, sizeof r);
        else if (r.magic != kv::kRecordMagic) why = MagicLost(r);
        else if (r.status != kv::kStatusOk) why = "status " + Hex32(r.status);
        out_ << "version query (" << Hex32(kvref::kRequest9Query) << "): ";
        if (!why.empty()) {
            out_ << "contract version 0, capabilities none \xE2\x80\x94 " << why << "\n";
            return;
        }
        std::string names;
        // All 32 bits are walked, not just those with a name, so a driver with newer capabilities
        // still shows them: a bit past the table appears as its number, such as "bit 20".
        for (uint32_t bit = 0; bit < 32; ++bit) {
            if (!(r.capabilities & (1u << bit))) continue;
            names += names.empty() ? "" : "; ";
            names += bit < kvref::kCapabilityCount ? kCapabilityNames[bit] : "bit " + std::to_string(bit);
        }
        out_ << "contract version " << r.contractVersion << ", capabilities " << Hex32(r.capabilities)
             << (names.empty() ? " none" : " (" + names + ")") << ", driver version " << Hex32(r.driverVersion)
             << "\n";
    }

    // Request 6; with report, its verdict and the record's fields.
    bool Describe(kv::MonitorBitmapRecord *out, bool report) {
        // True only for a reply that passed every test, and only then is *out written. With
        // `report` false nothing is printed or counted, which lets the other steps look at the
        // state again without adding verdicts.
        kv::MonitorBitmapRecord r = kv::FreshRecord<kv::MonitorBitmapRecord>();
        DWORD got, error;
        const bool ok = link_.Send(kv::kRequest6BitmapInfo, &r, sizeof r, sizeof r, &got, &error);
        ResultCode code = kv::CheckInfoReply(ok, got, r);
        std::string failure = Refusal(code, ok, error, got, r, kv::kInfoShortReply, kv::kInfoMagic, kv::kInfoStatus,
                                      "its low 16 bits must be 0");
        // Beyond the module's checks: GetMonitorBitmap takes a 32-bit length.
        if (code == kv::kOk && r.bitmapSize > 0xFFFFFFFFull)
            failure = "bitmapSize " + std::to_string(r.bitmapSize) + " does not fit a host's 32-bit length",
            code = kv::kBitmapLength;
        if (report)
            Verdict(6,
                    "tag " + FormatHex(r.driverQword1) + ", epoch " + std::to_string(r.driverDword3) + ", " +
                        StateText(r.driverDword2) + ", granularity " + std::to_string(r.driverDword1) + ", " +
                        std::to_string(r.driverQword3) + " bits set, bitmap " + std::to_string(r.bitmapSize) +
                        " bytes",
                    failure, code);
        if (!failure.empty()) return false;
        *out = r;
        return true;
    }

    // Request 7 with the module's record: the module's code, and its failed
    // check in words.
    ResultCode Request7(uint32_t flag, std::string *failure) {
        // The record carries the opposite of `flag`: 1, to track, goes out as invertedFlag 0, and
        // 0, to pause, as 1.
        kv::MonitorBitmapRecord r = kv::FreshRecord<kv::MonitorBitmapRecord>();
        r.invertedFlag = flag == 0 ? 1 : 0;
        DWORD got, error;
        const bool ok = link_.Send(kv::kRequest7Pause, &r, sizeof r, sizeof r, &got, &error);
        const ResultCode code = kv::CheckPauseReply(ok, r);
        // No count is asked of request 7: the short code is none of its own.
        *failure = Refusal(code, ok, error, got, r, kv::kOk, kv::kRequest7Magic, kv::kRequest7Status,
                           "all 32 bits must be 0");
        return code;
    }

    // The module's own cycle on the volume, as a host calls it.
    void Cycle() {
        std::vector<std::string> calls;
        std::string failure;
        // Keeps the list of calls made and the first failure among them. Later failures do not
        // replace it, as they often only follow from the first, and the calls go on, so that the
        // volume is closed and the object released in any case.
        auto step = [&](const char *call, ResultCode code) {
            calls.push_back(call);
            if (code != 0 && failure.empty()) failure = std::string(call) + ": " + DescribeCode(code);
            return code == 0;
        };
        void *made = nullptr;
        if (step("VXCreateObject", host_.CreateObject()(VX_VERSION, VX_IID_DISK_MONITOR, &made))) {
            auto *creator = static_cast<VxCreator *>(made);
            VxDiskMonitor *m = creator->vtbl->CreateInstance(creator VX_EDX_ARG);
            // The creator is needed for one instance only and is released at once; held any
            // longer, it would be an object still alive when the module is asked whether it can be
            // unloaded.
            creator->vtbl->Release(creator);
            const VxDiskMonitorVtbl &v = *m->vtbl;
            const ResultCode opened =
                o_.drive != 0 ? v.OpenDrive(m VX_EDX_ARG, o_.drive) : v.OpenVolume(m VX_EDX_ARG, o_.volume.c_str());
            if (step(o_.drive != 0 ? "OpenDrive" : "OpenVolume", opened)) {
                uint64_t units = 0;
                step("GetVolumeLength", v.GetVolumeLength(m VX_EDX_ARG, &units));
                uint32_t value = 0;
                // The tag is one above that of the single requests, so this epoch is not a
                // continuation of theirs. It is passed in halves, low first: 0x4B5643484B000002
                // goes as 0x4B000002 and 0x4B564348.
                if (o_.all)
                    step("MonitorRequest1", v.MonitorRequest1(m VX_EDX_ARG, static_cast<uint32_t>(kCheckTag + 1),
                                                              static_cast<uint32_t>((kCheckTag + 1) >> 32), &value));
                MonitorBitmapInfo info;
                std::memset(&info, 0, sizeof info);
                // The state is read only when the call succeeded. Without a running epoch the
                // bitmap and both forms of request 7 are left out, as there is nothing to take,
                // pause or resume.
                if (step("GetMonitorBitmapInfo", v.GetMonitorBitmapInfo(m VX_EDX_ARG, &info)) &&
                    (info.driverDword2 & kv::kStateEpochRunning)) {
                    // Not where request 2's bitmap could not be read: the
                    // module's copy of it would end this process.
                    if (o_.all && info.bitmapSize != 0 && !unreadable_) {
                        std::vector<uint8_t> bitmap(static_cast<size_t>(info.bitmapSize));
                        step("GetMonitorBitmap", v.GetMonitorBitmap(m VX_EDX_ARG, bitmap.data(),
                                                                    static_cast<uint32_t>(bitmap.size())));
                        step("MonitorRequest7(0)", v.MonitorRequest7(m VX_EDX_ARG, 0));
                    }
                    // Resumed only if it was tracking (or --all paused it).
                    if (o_.all || (info.driverDword2 & kv::kStateTracking))
                        step("MonitorRequest7(1)", v.MonitorRequest7(m VX_EDX_ARG, 1));
                    else
                        step("MonitorRequest7(0)", v.MonitorRequest7(m VX_EDX_ARG, 0));
                }
                // Outside the test of the state on purpose: --all has asked for an epoch of its
                // own above, and it is cleared and ended even when its description failed.
                if (o_.all) {
                    step("MonitorRequest4", v.MonitorRequest4(m VX_EDX_ARG));
                    step("MonitorRequest8", v.MonitorRequest8(m VX_EDX_ARG));
                }
                step("CloseVolume", v.CloseVolume(m VX_EDX_ARG));
            }
            v.Release(m);
        }
        // Asked after the last Release, since 1 is expected only when no object is left. It is
        // asked after a failed VXCreateObject as well, but an earlier failure keeps its place in
        // the report.
        const int32_t canUnload = host_.CanUnloadNow()();
        if (canUnload != 1 && failure.empty()) failure = "VXCanUnloadNow answered " + std::to_string(canUnload);
        std::string list;
        for (const std::string &call : calls) list += (list.empty() ? "" : ", ") + call;
        // The whole cycle adds one to the tally, however many calls it made.
        if (failure.empty()) {
            ++passed_;
            out_ << "module cycle: pass \xE2\x80\x94 " << list << "\n";
        } else {
            ++failed_;
            out_ << "module cycle: FAIL \xE2\x80\x94 " << failure << " (" << list << ")\n";
        }
    }

    // The options, host and streams are borrowed and must outlive the Checker. RunCheck makes it
    // as a temporary within one call, so they do.
    const CheckOptions &o_;
    HostBackend &host_;
    std::ostream &out_;
    std::ostream &err_;
    std::string devicePath_;
    // Owned here; link_.direct and the mounted volume only point to it, so it must stay until
    // Cleanup has unmounted the volume.
    std::unique_ptr<kvref::MonitorDriver> driver_;
    Link link_;
    // The first two tell Cleanup what there is to undo, and so are set only after their step has
    // succeeded.
    bool mounted_ = false, loaded_ = false, unreadable_ = false;
    unsigned passed_ = 0, failed_ = 0, skipped_ = 0;
};

// Takes a digit, a colon and a kind: "2:status=5" gives request 2, the Status kind and status 5.
// On false *s may be half filled, and the caller drops it.
bool ParseSpoil(const std::string &text, SpoiledReply *s) {
    // The colon must stand at index 1, which allows one digit only. Text that is empty or has no
    // colon fails this first test, so text[0] is not read then.
    const size_t colon = text.find(':');
    if (colon != 1 || text[0] < '1' || text[0] > '9') return false;
    s->request = text[0] - '0';
    const std::string kind = text.substr(2);
    if (kind == "fail") s->kind = SpoiledReply::FailCall;
    else if (kind == "magic") s->kind = SpoiledReply::NoMagic;
    else if (kind == "short") s->kind = SpoiledReply::Short;
    else if (kind == "part" && s->request == 2) s->kind = SpoiledReply::PartReadable;
    else if (kind.rfind("status=", 0) == 0) {
        uint64_t v = 0;
        // The value is parsed as 64 bits and then held to 32, so that 0x100000000 is refused and
        // not cut down to 0.
        if (!ParseUnsigned(kind.substr(7), &v) || v > 0xFFFFFFFFull) return false;
        s->kind = SpoiledReply::Status;
        s->status = static_cast<uint32_t>(v);
    } else
        return false;
    return true;
}

} // namespace

bool ParseCheckArgs(const std::vector<std::string> &args, CheckOptions *o, std::string *error) {
    // Help is looked for before anything else is parsed, so it wins over a wrong option elsewhere
    // and even where it stands as another option's value.
    for (const std::string &arg : args)
        if (arg == "--help" || arg == "-h") return o->help = true, true;
#if !defined(_WIN32)
    o->reference = true; // the stand-in's volume, whose driver is the reference one
#endif
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--all") o->all = true;
        else if (a == "--semantic") o->semantic = true;
        else if (a == "--reference-driver") o->reference = true;
        else if (a == "--spoil-reply" || a == "--root" || a == "--break-rule") {
            if (i + 1 == args.size()) return *error = a + " needs a value", false;
            // The index moves on past the value, so a value that begins with a dash is not read as
            // an option in the next turn.
            const std::string &value = args[++i];
            if (a == "--root") {
                o->root = value;
                continue;
            }
            if (a == "--break-rule") {
                // The rule is parsed here only to refuse a bad name early; the text is what is
                // kept, and Prepare parses it again.
                kvref::MonitorDriver::Broken rule;
                if (!ParseBrokenRule(value, &rule))
                    return *error = "bad value for --break-rule: '" + value +
                                    "' (clear-at-snapshot, forget-written-again, false-continue, never-missed, "
                                    "always-missed, reuse-epoch or snapshot-follows-writes)",
                           false;
                o->brokenRule = value;
                continue;
            }
            SpoiledReply s;
            if (!ParseSpoil(value, &s))
                return *error = "bad value for --spoil-reply: '" + value +
                                "' (REQUEST:fail, :magic, :short or :status=N, REQUEST 1 to 9; 2:part)",
                       false;
            // Spoiled replies add up, one for each option given, whereas a second --root or
            // --break-rule replaces the first.
            o->spoiled.push_back(s);
        } else if (!a.empty() && a[0] == '-') {
            return *error = "unknown option '" + a + "'", false;
        } else if (!o->volume.empty()) {
            return *error = "check takes one volume, got '" + o->volume + "' and '" + a + "'", false;
        } else {
            o->volume = a;
        }
    }
    if (o->volume.empty()) return *error = "check needs a volume (a drive such as Q: or a volume name)", false;
    const std::string &v = o->volume;
    // A drive of 0 marks a volume name for the rest of the check. The length test also covers the
    // fixed positions that Prepare overwrites.
    if (v.find("Volume{") != std::string::npos && v.size() > 4 && v[0] == '\\' && v[1] == '\\') {
        o->drive = 0;
    } else if (IsLetter(v[0]) && (v.size() == 1 || (v[1] == ':' && (v.size() == 2 || (v.size() == 3 && v[2] == '\\'))))) {
        o->drive = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
    } else {
        return *error = "bad volume '" + v + "' (a drive letter such as Q: or \\\\?\\Volume{...}\\)", false;
    }
    // These rules between options are tested after the loop, so the order on the command line does
    // not matter: --spoil-reply may stand before --reference-driver.
    if (!o->spoiled.empty() && !o->reference)
        return *error = "--spoil-reply spoils the reference driver's replies: add --reference-driver", false;
    if (!o->brokenRule.empty() && !o->reference)
        return *error = "--break-rule breaks a rule of the reference driver: add --reference-driver", false;
    if (o->semantic && o->all) return *error = "--semantic and --all are two different checks: choose one", false;
    if (o->reference && o->drive == 0)
        return *error = "the reference driver answers on a drive letter, not on a volume name", false;
    return true;
}

int RunCheck(const CheckOptions &options, HostBackend &host, std::ostream &out, std::ostream &err) {
    return Checker(options, host, out, err).Run();
}

} // namespace kvtool
