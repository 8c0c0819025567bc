#pragma once

// Console output of Google Benchmark plus, at the end, each measured case as a ratio of time
// against its baseline from the same run: "ours/x  vs  baseline/x  = 0.42" (below 1: faster).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Pairs (case, baseline): whole benchmark names, or names without their argument suffix, in
  // which case every "case/args" is set against "baseline/args".
  // `cpu_time`: the ratios are of CPU time, which a busy machine disturbs less, not wall time.
  explicit RatioReporter(std::vector<std::pair<std::string, std::string>> pairs, bool cpu_time = false)
      : pairs_(std::move(pairs)), cpu_time_(cpu_time) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the case; a single run stands for itself.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = time_of(run);
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && !medians_.contains(name)) {
        times_[name] = time_of(run);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%s ratios (case / baseline; below 1 is faster):\n", cpu_time_ ? "CPU time" : "Time");
    for (const auto& [name, time] : times_) {
      for (const auto& [case_prefix, base_prefix] : pairs_) {
        std::string base;
        if (name == case_prefix) base = base_prefix;
        else if (name.rfind(case_prefix + "/", 0) == 0) base = base_prefix + name.substr(case_prefix.size());
        else continue;
        if (auto it = times_.find(base); it != times_.end() && it->second > 0)
          std::printf("  %-44s vs %-44s %6.3f\n", name.c_str(), base.c_str(), time / it->second);
      }
    }
  }

 private:
  double time_of(const Run& run) const { return cpu_time_ ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime(); }

  std::vector<std::pair<std::string, std::string>> pairs_;
  bool cpu_time_ = false;
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

inline int run_with_ratios(int argc, char** argv, std::vector<std::pair<std::string, std::string>> pairs,
                           bool cpu_time = false) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs), cpu_time);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tavrin::bench
