// Shared main for benchmarks that measure the library next to its libcrypto peer in one
// binary. Register each side with QV_RATIO_BENCHMARK; RunWithRatios runs them (repetitions
// interleaved at random so a busy neighbour hits both sides alike), then prints one line per
// pair, "ratio library/libcrypto <label>: <x>", where x is the library's throughput over the
// peer's from the fastest repetition of each (above 1 the library is faster).
//
//   QV_RATIO_BENCHMARK(QvDigestMd5);
//   QV_RATIO_BENCHMARK(EvpMd5);
//   int main(int argc, char** argv) {
//     return qv::bench::RunWithRatios(argc, argv, {{"MD5 8 KiB", "QvDigestMd5", "EvpMd5"}});
//   }
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#define QV_RATIO_BENCHMARK(fn)                                                  \
  BENCHMARK(fn)->Repetitions(9)->ReportAggregatesOnly(true)->ComputeStatistics( \
      "min", [](const std::vector<double>& v) {                                 \
        return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());         \
      })

namespace qv::bench {

struct RatioPair {
  std::string label;
  std::string library;  // benchmark name of the library's side
  std::string peer;     // benchmark name of libcrypto's side
  bool wall = false;    // compare wall time (what a caller waits, flushes included), not CPU
};

// Console output as usual, and the CPU and wall times of one aggregate ("min", "median") of every
// benchmark instance kept, under "name" or "name/args".
class AggregateCollector : public benchmark::ConsoleReporter {
 public:
  explicit AggregateCollector(std::string aggregate) : aggregate_(std::move(aggregate)) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Aggregate ||
          run.aggregate_name != aggregate_) {
        continue;
      }
      const std::string& args = run.run_name.args;
      const std::string name = run.run_name.function_name + (args.empty() ? "" : "/" + args);
      times_[name] = run.GetAdjustedCPUTime();
      wallTimes_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }
  const std::map<std::string, double>& wallTimes() const { return wallTimes_; }

 private:
  std::string aggregate_;
  std::map<std::string, double> times_;
  std::map<std::string, double> wallTimes_;
};

// Runs the registered benchmarks and prints each pair's ratio: the peer's time over the
// library's for the given aggregate (the fastest repetition unless told otherwise), which for
// a fixed amount of work is the library's throughput over the peer's.
inline int RunWithRatios(int argc, char** argv, const std::vector<RatioPair>& pairs,
                         const std::string& aggregate = "min") {
  // Interleave the repetitions unless the command line says otherwise (later flags win).
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  AggregateCollector reporter(aggregate);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  for (const RatioPair& p : pairs) {
    const auto& times = p.wall ? reporter.wallTimes() : reporter.times();
    const auto lib = times.find(p.library);
    const auto peer = times.find(p.peer);
    if (lib == times.end() || peer == times.end() || lib->second <= 0) {
      std::printf("ratio library/libcrypto %s: not measured\n", p.label.c_str());
      continue;
    }
    std::printf("ratio library/libcrypto %s: %.2f\n", p.label.c_str(), peer->second / lib->second);
  }
  return 0;
}

}  // namespace qv::bench
