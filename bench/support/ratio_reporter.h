// The console report, keeping every repetition's cost so that a benchmark
// can print ratios against a reference measured in the same run. A cost is
// the time per item when the benchmark counts items, else the processor time
// per iteration (on a shared machine the time others take from us is not
// ours); a ratio is of the medians over the repetitions, one line each:
//   ratio: WHAT  VALUE  (medians of N and M runs, spread ±A% and ±B%)
// where the spread is the median absolute deviation over the median.
#pragma once
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct ratio_reporter : benchmark::ConsoleReporter {
  // Repetitions by benchmark: the function name, then "/ARGS" and
  // "/threads:N" when it has them.
  std::map<std::string, std::vector<double>> costs;

  // Colours only on a terminal, so that a log file reads plainly.
  ratio_reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      if (!r.run_name.threads.empty()) name += "/" + r.run_name.threads;
      auto items = r.counters.find("items_per_second");
      costs[name].push_back(items != r.counters.end() && items->second > 0
                                ? 1 / items->second
                                : r.cpu_accumulated_time / static_cast<double>(r.iterations));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  static double spread(const std::vector<double>& v) {
    double m = median(v);
    std::vector<double> deviation;
    for (double x : v) deviation.push_back(std::fabs(x - m));
    return median(deviation) / m;
  }

  // The median cost of `a` over that of `b`; nothing when either failed.
  void ratio(const std::string& what, const std::string& a, const std::string& b) {
    auto x = costs.find(a), y = costs.find(b);
    if (x == costs.end() || y == costs.end()) {
      std::printf("ratio: %s  missing (%s or %s did not run)\n", what.c_str(), a.c_str(), b.c_str());
      return;
    }
    std::printf("ratio: %s  %.3f  (medians of %zu and %zu runs, spread ±%.1f%% and ±%.1f%%)\n", what.c_str(),
                median(x->second) / median(y->second), x->second.size(), y->second.size(),
                100 * spread(x->second), 100 * spread(y->second));
  }
};

}  // namespace bench
