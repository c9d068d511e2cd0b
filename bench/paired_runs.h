// A main for a benchmark program whose cases and baselines must see the same
// machine. Google Benchmark's random interleaving spreads the repetitions of a
// case and of its baseline over the whole run; on a shared host whose load
// comes and goes over seconds, the two medians then sample different mixes of
// quiet and busy stretches, and a ratio of calls that are the same swings by
// 10 to 40 %. Here every round runs each case right beside its baselines (the
// groups and the order inside each drawn anew every round), one Google
// Benchmark repetition each, with the iteration count fixed by a first,
// discarded warm-up run. Prints Google Benchmark's JSON shape (median
// aggregates) with --benchmark_format=json, else one line per benchmark.
//
// The flags are Google Benchmark's: --benchmark_repetitions=N is the number
// of rounds, --benchmark_min_time the warm-up's target (so the length of each
// repetition), --benchmark_filter selects by name; the interleaving and
// aggregate flags are accepted and have no further effect.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace kvbench {

struct Family {
    const char *name; // group/case or group/case:baseline...
    void (*function)(benchmark::State &);
};

namespace paired {

class Collector : public benchmark::BenchmarkReporter {
public:
    std::vector<Run> runs;
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &report) override {
        for (const Run &run : report)
            if (run.run_type == Run::RT_Iteration) runs.push_back(run);
    }
};

struct Instance {
    std::string name;    // as Google Benchmark names it, without a fixed count
    std::string pattern; // Google Benchmark's name of it, with or without the count
    benchmark::internal::Benchmark *benchmark;
    std::string label;
    bool failed = false;
    std::string error;
    benchmark::IterationCount iterations = 0;
    std::vector<double> ns;                           // per call, one per round
    std::map<std::string, std::vector<double>> counters; // one per round
};

// The case a benchmark belongs to: its name without the ":baseline..." part.
inline std::string CaseOf(std::string name) {
    const size_t colon = name.find(':');
    if (colon != std::string::npos) name.erase(colon, name.find('/', colon) - colon);
    return name;
}

inline std::string Literal(const std::string &text) {
    std::string pattern;
    for (char c : text) {
        if (strchr("^$\\.*+?()[]{}|", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline std::string Escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// One repetition of `instance`; false when it failed.
inline bool RunOnce(Instance &instance) {
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector, instance.pattern);
    if (collector.runs.size() != 1) {
        instance.failed = true;
        instance.error = "ran " + std::to_string(collector.runs.size()) + " times, not once";
        return false;
    }
    const benchmark::BenchmarkReporter::Run &run = collector.runs.front();
    if (run.error_occurred) {
        instance.failed = true;
        instance.error = run.error_message;
        return false;
    }
    instance.iterations = run.iterations;
    instance.label = run.report_label;
    instance.ns.push_back(run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations));
    for (const auto &counter : run.counters) instance.counters[counter.first].push_back(counter.second.value);
    return true;
}

inline void Print(const std::vector<Instance> &instances, bool json) {
    if (json) printf("{\n  \"context\": {\"executable\": \"paired rounds\"},\n  \"benchmarks\": [\n");
    for (size_t i = 0; i < instances.size(); ++i) {
        const Instance &b = instances[i];
        const double median = Median(b.ns);
        if (!json) {
            printf("%-60s %12.1f ns %10lld %s%s\n", b.name.c_str(), median, static_cast<long long>(b.iterations),
                   b.label.c_str(), b.failed ? (" ERROR " + b.error).c_str() : "");
            continue;
        }
        printf("    {\"name\": \"%s_median\", \"run_name\": \"%s\", \"run_type\": \"aggregate\", "
               "\"aggregate_name\": \"median\", \"repetitions\": %d, \"iterations\": %lld, \"real_time\": %.3f, "
               "\"time_unit\": \"ns\", \"label\": \"%s\"",
               Escape(b.name).c_str(), Escape(b.name).c_str(), static_cast<int>(b.ns.size()), static_cast<long long>(b.iterations), median,
               Escape(b.label).c_str());
        if (b.failed) printf(", \"error_occurred\": true, \"error_message\": \"%s\"", Escape(b.error).c_str());
        // Every round's time: round i of a case ran beside round i of its
        // baselines, so the table takes the spread of their ratios.
        printf(", \"rounds_ns\": [");
        for (size_t r = 0; r < b.ns.size(); ++r) printf("%s%.3f", r ? ", " : "", b.ns[r]);
        printf("]");
        for (const auto &counter : b.counters)
            printf(", \"%s\": %.6g", Escape(counter.first).c_str(), Median(counter.second));
        printf("}%s\n", i + 1 < instances.size() ? "," : "");
    }
    if (json) printf("  ]\n}\n");
}

} // namespace paired

// Registers every family at every size (real time) and runs them in rounds.
inline int RunPaired(int argc, char **argv, const std::vector<Family> &families, const std::vector<int64_t> &sizes) {
    int rounds = 1;
    bool json = false;
    std::string filter = ".";
    std::vector<std::string> kept;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--benchmark_repetitions=", 0) == 0) rounds = std::max(1, atoi(arg.c_str() + 24));
        else if (arg.rfind("--benchmark_filter=", 0) == 0) filter = arg.substr(19);
        else if (arg == "--benchmark_format=json") json = true;
        else if (arg.rfind("--benchmark_format=", 0) == 0) {
        } else if (arg.rfind("--benchmark_enable_random_interleaving", 0) == 0) {
        } else if (arg.rfind("--benchmark_report_aggregates_only", 0) == 0) {
        } else kept.push_back(arg);
    }
    std::vector<char *> args;
    for (std::string &arg : kept) args.push_back(&arg[0]);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    const bool negative = !filter.empty() && filter[0] == '-';
    const std::regex chosen(negative ? filter.substr(1) : filter);
    std::vector<paired::Instance> instances;
    for (const Family &family : families) {
        for (int64_t size : sizes) {
            const std::string name = std::string(family.name) + "/" + std::to_string(size) + "/real_time";
            if (std::regex_search(name, chosen) == negative) continue;
            paired::Instance instance;
            instance.name = name;
            instance.pattern = "^" + paired::Literal(std::string(family.name) + "/" + std::to_string(size)) +
                               "(/iterations:[0-9]+)?/real_time$";
            instance.benchmark = benchmark::RegisterBenchmark(family.name, family.function)->Arg(size)->UseRealTime();
            instances.push_back(instance);
        }
    }

    // The warm-up: Google Benchmark finds the count for the minimum time;
    // every round then runs exactly that many.
    for (paired::Instance &instance : instances) {
        if (!paired::RunOnce(instance)) continue;
        instance.ns.clear();
        for (auto &counter : instance.counters) counter.second.clear();
        instance.benchmark->Iterations(instance.iterations);
    }
    std::map<std::string, std::vector<paired::Instance *>> byCase;
    for (paired::Instance &instance : instances) byCase[paired::CaseOf(instance.name)].push_back(&instance);
    std::vector<std::vector<paired::Instance *>> groups;
    for (auto &entry : byCase) groups.push_back(entry.second);
    std::mt19937 random(9);
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(groups.begin(), groups.end(), random);
        for (std::vector<paired::Instance *> &group : groups) {
            std::shuffle(group.begin(), group.end(), random);
            for (paired::Instance *instance : group)
                if (!instance->failed) paired::RunOnce(*instance);
        }
    }
    paired::Print(instances, json);
    benchmark::Shutdown();
    return 0;
}

} // namespace kvbench
