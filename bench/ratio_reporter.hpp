#pragma once
// A console reporter that also keeps each benchmark's real time per iteration in
// seconds, so that a benchmark's main can print ratios against its reference.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        seconds_[r.benchmark_name()] =
            r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per iteration of the first benchmark whose name starts with `prefix`,
  // or 0 when none ran.
  double seconds(const std::string& prefix) const {
    for (const auto& [name, s] : seconds_)
      if (name.rfind(prefix, 0) == 0) return s;
    return 0;
  }

 private:
  std::map<std::string, double> seconds_;
};
