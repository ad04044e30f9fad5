#pragma once

// How every benchmark here reports: the median of several runs with the smallest and the
// largest beside it, never a mean (one stall drags a mean anywhere), and the machine's load
// average when the figures were taken.
//
// Google Benchmark programs register with MIRELO_BENCHMARK(fn) instead of BENCHMARK(fn) and
// end main() with runBenchmarks(argc, argv): each benchmark then runs kDefaultRepetitions
// times (a benchmark's own Repetitions() or --benchmark_repetitions wins) and prints only
// its median, min and max, counters included. Whole-process benchmarks gather one figure
// per run in Samples and print summary().

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace mirelo::bench {

constexpr int kDefaultRepetitions = 7;

// Adds the min and max aggregates to `benchmark` (the median comes with the library).
void reportMedianMinMax(benchmark::internal::Benchmark* benchmark);

// Runs the registered benchmarks as described above; returns main()'s status.
int runBenchmarks(int argc, char** argv);

// "load average 3.10 2.95 2.80" from /proc/loadavg (1, 5 and 15 minutes).
std::string loadAverage();

// One figure per run.
class Samples {
public:
    void add(double value) { m_values.push_back(value); }
    bool isEmpty() const { return m_values.empty(); }
    std::size_t count() const { return m_values.size(); }
    // Of the runs so far; the middle two averaged for an even count. 0 when there are none.
    double median() const;
    double min() const;
    double max() const;
    // How many runs exceeded `limit`.
    std::size_t countAbove(double limit) const;
    // "median 1.23 ms, min 0.98 ms, max 4.56 ms (30 runs)", `decimals` after the point.
    std::string summary(const char* unit, int decimals = 2) const;

private:
    std::vector<double> m_values;
};

} // namespace mirelo::bench

#define MIRELO_BENCHMARK(function) BENCHMARK(function)->Apply(::mirelo::bench::reportMedianMinMax)
