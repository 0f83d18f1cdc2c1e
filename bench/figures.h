#pragma once
// What the benchmark programs share: an operation timed in turns with its reference, the medians
// collected from Google Benchmark's repetitions, and the printed lines: name, value, reference,
// ratio, goal.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace korvane::bench {

// Each operation returns the bytes it produced (0 when it produces none), so that nothing is
// optimised away and the encoding figures can compare sizes.
using Operation = std::function<uint64_t()>;

// What a figure times: the time that passes, or the CPU time of the calling thread (for an
// operation that mostly waits, whose cost is what it keeps the processor busy with).
enum class Timing { wall, thread_cpu };

inline double now_us(Timing timing) {
  if (timing == Timing::wall)
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::ranges::nth_element(v, v.begin() + static_cast<ptrdiff_t>(v.size() / 2));
  return v[v.size() / 2];
}

// One figure: the operation and its reference timed in turns (which of the two goes first
// alternates), so that both see the same machine; the medians of each go out as counters.
// `prepare`, when given, runs untimed before each of them (to change the screen, say).
inline void paired(benchmark::State& state, const Operation& value, const Operation& reference,
                   const std::function<void()>& prepare = {}, Timing timing = Timing::wall) {
  std::vector<double> value_us;
  std::vector<double> reference_us;
  uint64_t value_bytes = 0;
  uint64_t reference_bytes = 0;
  auto timed = [&prepare, timing](const Operation& op, std::vector<double>& into, uint64_t& bytes) {
    if (prepare) prepare();
    const double start = now_us(timing);
    bytes = op();
    into.push_back(now_us(timing) - start);
    benchmark::DoNotOptimize(bytes);
  };
  try {
    for (auto _ : state) {
      if (value_us.size() % 2 == 0) {
        timed(value, value_us, value_bytes);
        timed(reference, reference_us, reference_bytes);
      } else {
        timed(reference, reference_us, reference_bytes);
        timed(value, value_us, value_bytes);
      }
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["value_us"] = median(value_us);
  state.counters["reference_us"] = median(reference_us);
  state.counters["value_bytes"] = static_cast<double>(value_bytes);
  state.counters["reference_bytes"] = static_cast<double>(reference_bytes);
}

// Collects the counters of each figure's median repetition and prints nothing itself.
class Collector : public benchmark::BenchmarkReporter {
 public:
  std::map<std::string, std::map<std::string, double>> figures;
  bool failed = false;

  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
        failed = true;
        continue;
      }
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      for (const auto& [name, counter] : run.counters)
        figures[run.run_name.function_name][name] = counter.value;
    }
  }
};

struct Figure {
  std::string name;
  Operation value;
  Operation reference;
  double goal = 0;                     // the largest ratio allowed; 0 for a figure shown for comparison only
  double bytes_goal = 0;               // the same for the sizes, when the figure compares them
  std::function<void()> prepare = {};  // runs untimed before the operation and before the reference
  Timing timing = Timing::wall;
  double extra_goal = 0;  // the most the value may exceed the reference by, in its unit; 0 for none
  double min_time = 0.3;  // seconds each repetition runs at least
};

// The heading of the figure lines.
inline void print_heading() {
  std::printf("%-54s %13s %13s %8s  %s\n", "figure", "value", "reference", "ratio", "goal");
}

// One figure's line: name, value, reference, ratio, goal and verdict. `goal` is the largest ratio
// allowed, `extra_goal` the most the value may exceed the reference by (0: none of that kind).
// False when the goal was missed.
inline bool print_figure(const std::string& name, double value, double reference, const char* unit,
                         double goal, double extra_goal = 0) {
  const double ratio = value / reference;
  std::string verdict = "-";
  char goal_text[32] = "-";
  if (goal > 0) {
    std::snprintf(goal_text, sizeof goal_text, "<= %.2fx", goal);
    verdict = std::isnan(ratio) ? "n/a" : ratio <= goal ? "ok" : "MISSED";
  } else if (extra_goal > 0) {
    std::snprintf(goal_text, sizeof goal_text, "<= +%.1f%s", extra_goal, unit);
    verdict = std::isnan(ratio) ? "n/a" : value - reference <= extra_goal ? "ok" : "MISSED";
  }
  std::printf("%-54s %10.1f %-2s %10.1f %-2s %7.3fx  %-9s %s\n", name.c_str(), value, unit, reference, unit,
              ratio, goal_text, verdict.c_str());
  return verdict != "MISSED";
}

// Registers every figure, runs them, prints one line each and the verdict; the exit code.
inline int run_figures(int argc, char** argv, const std::vector<Figure>& figures) {
  for (const Figure& f : figures) {
    auto* b = benchmark::RegisterBenchmark(f.name.c_str(), paired, f.value, f.reference, f.prepare, f.timing)
                  ->Repetitions(5)
                  ->MinTime(f.min_time)
                  ->Unit(benchmark::kMicrosecond);
    // An operation that mostly waits takes little CPU: its repetitions are counted in time passed.
    if (f.timing == Timing::thread_cpu) b->UseRealTime();
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  int missed = 0;
  print_heading();
  for (const Figure& f : figures) {
    auto found = collector.figures.find(f.name);
    if (found == collector.figures.end()) continue;
    auto& c = found->second;
    missed += !print_figure(f.name + (f.bytes_goal > 0 ? ", time" : ""), c["value_us"], c["reference_us"],
                            "us", f.goal, f.extra_goal);
    if (f.bytes_goal > 0)
      missed += !print_figure(f.name + ", bytes", c["value_bytes"], c["reference_bytes"], "B", f.bytes_goal);
  }
  std::printf(missed ? "%d goal(s) missed\n" : "every goal met\n", missed);
  std::fflush(stdout);
  return collector.failed ? 1 : 0;
}

}  // namespace korvane::bench
