// Rows of whole operations (a backup, a restore, a verify, a retention run)
// measured against their baselines round by round, each run starting from the
// same state of the page cache and of the disk.
//
// A row is a case and its baselines. Every round runs each of them once (the
// order drawn anew every round) after the same untimed preparation: nothing
// dirty (sync), and the files the row names either dropped from the page
// cache (written back, then posix_fadvise DONTNEED, which needs no root) or
// read into it. A first round is discarded; it also fixes how many calls a
// round makes (enough for --benchmark_min_time, one for anything longer).
// The rounds a row gets are --benchmark_repetitions, fewer when a round is
// long (a row's budget, 30 s unless it says), never fewer than 5: the
// spread of a row is the spread of its rounds' ratios (scripts/bench-table).
//
//   kvbench::Rows rows;
//   rows.Add("restore/chain60")
//       .Dropped({repo})                   // or .Warm({...}); neither: left as it is
//       .Before([&] { /* untimed, before every run of case and baselines */ })
//       .After([&] { /* untimed, after every run: remove what it wrote */ })
//       .Case([&] { Restore(); })
//       .Baseline("goal<=1.1 writing the restored bytes", [&] { WriteThem(); });
//   int main(int argc, char **argv) { return rows.Main(argc, argv); }
//
// A side may take `kvbench::Counters &` to report counters (medians over the
// rounds; `check:` tokens in labels judge them). Output: Google Benchmark's
// JSON shape as paired_runs.h prints it, with every round's time.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/paired_runs.h"

namespace kvbench {

using Counters = std::map<std::string, double>;

// Thrown by a row's code (a side or a hook) that cannot run: the row's
// entries carry the message as an error, and the other rows still run.
struct RowError {
    std::string message;
};

namespace rows {

// Every regular file at `path` (the file itself, or those under a folder).
inline std::vector<std::string> FilesAt(const std::string &path) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec)) out.push_back(it->path().string());
    } else if (fs::is_regular_file(path, ec)) {
        out.push_back(path);
    }
    return out;
}

// The ranges of `fd` that hold data (holes skipped), [start, end).
inline std::vector<std::pair<off_t, off_t>> DataRanges(int fd) {
    std::vector<std::pair<off_t, off_t>> out;
    struct stat info;
    if (fstat(fd, &info) != 0) return out;
    for (off_t at = 0; at < info.st_size;) {
        const off_t start = lseek(fd, at, SEEK_DATA);
        if (start < 0) break;
        off_t end = lseek(fd, start, SEEK_HOLE);
        if (end < 0) end = info.st_size;
        out.emplace_back(start, end);
        at = end;
    }
    return out;
}

} // namespace rows

// The page cache of every file at `paths` emptied: the next read comes from
// the disk. Written back first, since a dirty page cannot be dropped.
inline void DropCache(const std::vector<std::string> &paths) {
    for (const std::string &path : paths)
        for (const std::string &file : rows::FilesAt(path)) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
}

// Every byte of data at `paths` read once (holes skipped), so that the next
// read finds it in the page cache.
inline void WarmCache(const std::vector<std::string> &paths) {
    std::vector<char> buffer(1u << 20);
    for (const std::string &path : paths)
        for (const std::string &file : rows::FilesAt(path)) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            for (const auto &range : rows::DataRanges(fd))
                for (off_t at = range.first; at < range.second;) {
                    const ssize_t got = pread(fd, buffer.data(),
                                              static_cast<size_t>(std::min<off_t>(range.second - at, buffer.size())), at);
                    if (got <= 0) break;
                    at += got;
                }
            ::close(fd);
        }
}

// Bytes of the data at `paths` in the page cache (mincore over the data
// ranges): what a row's cache state is checked by.
inline double CachedBytes(const std::vector<std::string> &paths) {
    const long page = sysconf(_SC_PAGESIZE);
    double cached = 0;
    std::vector<unsigned char> resident;
    for (const std::string &path : paths)
        for (const std::string &file : rows::FilesAt(path)) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            for (const auto &range : rows::DataRanges(fd)) {
                const off_t start = range.first / page * page;
                for (off_t at = start; at < range.second;) {
                    const size_t length = static_cast<size_t>(std::min<off_t>(range.second - at, off_t{1} << 30));
                    void *map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, at);
                    if (map == MAP_FAILED) break;
                    resident.assign((length + page - 1) / page, 0);
                    if (mincore(map, length, resident.data()) == 0)
                        for (unsigned char r : resident) cached += (r & 1) ? page : 0;
                    munmap(map, length);
                    at += static_cast<off_t>(length);
                }
            }
            ::close(fd);
        }
    return cached;
}

class Row {
public:
    explicit Row(std::string name) : name_(std::move(name)) {}

    // The files every run of the row reads, dropped from the page cache
    // before each run (a cold read for case and baselines alike).
    Row &Dropped(std::vector<std::string> paths) { return Cache(kDropped, std::move(paths)); }
    // The same files read into the page cache before each run instead.
    Row &Warm(std::vector<std::string> paths) { return Cache(kWarm, std::move(paths)); }
    // Untimed, once before the row's first run.
    Row &Once(std::function<void()> f) { return once_ = std::move(f), *this; }
    Row &Before(std::function<void()> f) { return before_ = std::move(f), *this; }
    Row &After(std::function<void()> f) { return after_ = std::move(f), *this; }
    Row &BudgetSeconds(double seconds) { return budget_ = seconds, *this; }
    // Bytes each run moves: bytes_per_second beside the row.
    Row &Bytes(double bytes) { return bytes_ = bytes, *this; }

    template <typename F> Row &Case(F f, std::string label = "") { return Side("", std::move(label), Wrap(f)); }
    // The baseline; its label holds the row's goal (bench/README.md).
    template <typename F> Row &Baseline(std::string label, F f) { return Side(":baseline", std::move(label), Wrap(f)); }
    // One of several baselines: ":baseline.<which>".
    template <typename F> Row &Baseline(const std::string &which, std::string label, F f) {
        return Side(":baseline." + which, std::move(label), Wrap(f));
    }

    const std::string &Name() const { return name_; }

    // Runs the row: the warm-up round, then its rounds; appends its entries.
    void Run(int rounds, double minSeconds, std::mt19937 &random, std::vector<paired::Instance> *out) {
        // A cold row says so in every side's label, and the table checks it.
        if (cache_ == kDropped)
            for (SideRun &side : sides_)
                side.result.label += std::string(side.result.label.empty() ? "" : " ") + "check:cached_mib<=1";
        try {
            Rounds(rounds, minSeconds, random);
        } catch (const RowError &e) {
            for (SideRun &side : sides_) side.result.failed = true, side.result.error = e.message;
        }
        for (SideRun &side : sides_) {
            side.result.iterations = side.iterations;
            out->push_back(side.result);
        }
    }

private:
    void Rounds(int rounds, double minSeconds, std::mt19937 &random) {
        std::vector<size_t> order(sides_.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        if (once_) once_();
        const auto warmStart = std::chrono::steady_clock::now();
        for (SideRun &side : sides_) side.iterations = Calibrate(side, minSeconds);
        const double warmSeconds = Seconds(std::chrono::steady_clock::now() - warmStart);
        // The warm-up ran the calibration's calls; a round costs about as much.
        if (warmSeconds > 0) rounds = std::min(rounds, std::max(5, static_cast<int>(budget_ / warmSeconds)));
        for (int round = 0; round < rounds; ++round) {
            std::shuffle(order.begin(), order.end(), random);
            for (size_t i : order) {
                SideRun &side = sides_[i];
                Counters counters;
                const double ns = Time(side, side.iterations, &counters) * 1e9 / static_cast<double>(side.iterations);
                side.result.ns.push_back(ns);
                for (const auto &c : counters) side.result.counters[c.first].push_back(c.second);
                if (bytes_ > 0) side.result.counters["bytes_per_second"].push_back(bytes_ / (ns * 1e-9));
            }
        }
    }

    enum CacheState { kLeft, kDropped, kWarm };
    using Function = std::function<void(Counters &)>;
    struct SideRun {
        Function run;
        paired::Instance result;
        long iterations = 1;
    };

    template <typename F> static Function Wrap(F f) {
        if constexpr (std::is_invocable_v<F, Counters &>) return Function(std::move(f));
        else return [f](Counters &) mutable { f(); };
    }
    Row &Cache(CacheState state, std::vector<std::string> paths) {
        cache_ = state;
        paths_ = std::move(paths);
        return *this;
    }
    Row &Side(const std::string &suffix, std::string label, Function run) {
        SideRun side;
        side.run = std::move(run);
        // A baseline's name keeps the case's args after it, if any.
        const size_t slash = name_.find('/', name_.find('/') + 1);
        side.result.name = slash == std::string::npos ? name_ + suffix : name_.substr(0, slash) + suffix + name_.substr(slash);
        side.result.label = std::move(label);
        sides_.push_back(std::move(side));
        return *this;
    }
    static double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

    // Seconds of `n` timed calls, each after the row's preparation.
    double Time(SideRun &side, long n, Counters *counters) {
        double total = 0;
        for (long i = 0; i < n; ++i) {
            if (before_) before_();
            if (cache_ != kLeft) {
                sync();
                if (cache_ == kDropped) DropCache(paths_);
                else WarmCache(paths_);
                if (i == 0) (*counters)["cached_mib"] = CachedBytes(paths_) / (1 << 20);
            }
            const auto start = std::chrono::steady_clock::now();
            side.run(*counters);
            total += Seconds(std::chrono::steady_clock::now() - start);
            if (after_) after_();
        }
        return total;
    }
    long Calibrate(SideRun &side, double minSeconds) {
        long n = 1;
        for (;;) {
            Counters ignored;
            const double seconds = Time(side, n, &ignored);
            if (seconds >= minSeconds || n >= (1L << 20)) return n;
            const double scale = seconds > 0 ? minSeconds / seconds * 1.2 : 10;
            n = std::max(n + 1, static_cast<long>(static_cast<double>(n) * std::min(scale, 10.0)));
        }
    }

    std::string name_;
    std::vector<SideRun> sides_;
    std::function<void()> once_, before_, after_;
    CacheState cache_ = kLeft;
    std::vector<std::string> paths_;
    double budget_ = 30;
    double bytes_ = 0;
};

class Rows {
public:
    Row &Add(std::string name) {
        rows_.emplace_back(std::move(name));
        return rows_.back();
    }

    // Google Benchmark's flags as `./kv bench` passes them: the repetitions
    // are the rounds, --benchmark_min_time a round's least length,
    // --benchmark_filter picks rows by name, --benchmark_format=json.
    int Main(int argc, char **argv) {
        int rounds = 21;
        double minSeconds = 0.03;
        bool json = false;
        std::string filter = ".";
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.rfind("--benchmark_repetitions=", 0) == 0) rounds = std::max(1, atoi(arg.c_str() + 24));
            else if (arg.rfind("--benchmark_min_time=", 0) == 0) minSeconds = atof(arg.c_str() + 21);
            else if (arg.rfind("--benchmark_filter=", 0) == 0) filter = arg.substr(19);
            else if (arg == "--benchmark_format=json") json = true;
            else if (arg.rfind("--benchmark_", 0) != 0) {
                fprintf(stderr, "%s: unknown argument %s\n", argv[0], arg.c_str());
                return 1;
            }
        }
        const bool negative = !filter.empty() && filter[0] == '-';
        const std::regex chosen(negative ? filter.substr(1) : filter);
        std::mt19937 random(9);
        std::vector<paired::Instance> results;
        for (Row &row : rows_) {
            if (std::regex_search(row.Name(), chosen) == negative) continue;
            fprintf(stderr, "  %s\n", row.Name().c_str());
            row.Run(rounds, minSeconds, random, &results);
        }
        paired::Print(results, json);
        return 0;
    }

private:
    std::deque<Row> rows_; // Add's references stay valid
};

} // namespace kvbench
