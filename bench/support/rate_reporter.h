// The console report, keeping each run's items per second as well, so a
// benchmark can print its ratios against a reference measured in the same run.
#pragma once
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

struct rate_reporter : benchmark::ConsoleReporter {
  std::map<std::string, double> rate;  // by benchmark name
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) rate[r.benchmark_name()] = it->second;
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace bench
