/*
 * Makes Google Benchmark report each benchmark as its median, min and max over repeated runs, with
 * the load average around the whole run. runBenchmarks injects default repetition and
 * aggregates-only flags unless the command line already sets them. It then runs with
 * MedianMinMaxReporter, which drops every other aggregate before the console prints. Samples keeps
 * one figure per run for whole-process benchmarks and computes the same three figures itself.
 */
#include "BenchReport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace mirelo::bench {

namespace {

// An empty vector yields 0 rather than dereferencing the end iterator; the same holds for largest.
double smallest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double largest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// The console output with the aggregates cut to median, min and max, and the load average
// printed before the first benchmark and after the last.
class MedianMinMaxReporter final : public benchmark::ConsoleReporter {
public:
    // Colours only for a terminal.
    MedianMinMaxReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}

    bool ReportContext(const Context& context) override {
        // The library's context header is printed first, so the load average line sits between it
        // and the first benchmark.
        const bool result = ConsoleReporter::ReportContext(context);
        GetOutputStream() << "At start: " << loadAverage() << "\n";
        return result;
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> kept;
        for (const auto& run : runs) {
            // Individual runs pass through unchanged; of the aggregates, only median, min and max
            // survive.
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name == "median" ||
                run.aggregate_name == "min" || run.aggregate_name == "max") {
                kept.push_back(run);
            }
        }
        // A group whose runs were all filtered out prints nothing.
        if (!kept.empty()) {
            ConsoleReporter::ReportRuns(kept);
        }
    }

    void Finalize() override {
        GetOutputStream() << "At end: " << loadAverage() << "\n";
        ConsoleReporter::Finalize();
    }
};

bool hasFlag(int argc, char** argv, const char* flag) {
    const std::size_t length = std::strlen(flag);
    for (int i = 1; i < argc; ++i) {
        // A prefix match, so "--benchmark_repetitions=3" counts as present; argv[0] is skipped.
        if (std::strncmp(argv[i], flag, length) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

void reportMedianMinMax(benchmark::internal::Benchmark* benchmark) {
    benchmark->ComputeStatistics("min", smallest)->ComputeStatistics("max", largest);
}

int runBenchmarks(int argc, char** argv) {
    std::vector<char*> arguments(argv, argv + argc);
    // Static storage keeps these flag buffers alive beyond this call, since only pointers to them
    // go into arguments.
    static char repetitions[32];
    std::snprintf(repetitions, sizeof repetitions, "--benchmark_repetitions=%d", kDefaultRepetitions);
    static char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
    if (!hasFlag(argc, argv, "--benchmark_repetitions")) {
        // Inserted at index 1, right after the program name and ahead of the user's own arguments.
        arguments.insert(arguments.begin() + 1, repetitions);
    }
    // Either aggregates-only flag from the user suppresses the default.
    if (!hasFlag(argc, argv, "--benchmark_report_aggregates_only") &&
        !hasFlag(argc, argv, "--benchmark_display_aggregates_only")) {
        arguments.insert(arguments.begin() + 1, aggregatesOnly);
    }
    // count leaves out the trailing null that keeps the array argv-shaped. Initialize removes the
    // flags it consumes and lowers count, so anything left is reported as unrecognised and returns
    // status 1.
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
        return 1;
    }
    MedianMinMaxReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    // Takes the first three whitespace-separated fields of /proc/loadavg; if the file cannot be
    // read, the fallback text is returned.
    if (!(file >> one >> five >> fifteen)) {
        return "load average unknown";
    }
    return "load average " + one + " " + five + " " + fifteen;
}

double Samples::median() const {
    if (m_values.empty()) {
        return 0;
    }
    // Sorts a copy, leaving the stored values in insertion order.
    std::vector<double> sorted = m_values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    // For {5, 1, 3, 2}: sorted {1, 2, 3, 5}, middle 2, median (2 + 3) / 2 = 2.5. For three values
    // it is sorted[1].
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

double Samples::min() const {
    return smallest(m_values);
}

double Samples::max() const {
    return largest(m_values);
}

std::size_t Samples::countAbove(double limit) const {
    // Strictly greater: a value equal to limit is not counted.
    return static_cast<std::size_t>(
        std::count_if(m_values.begin(), m_values.end(), [limit](double value) { return value > limit; }));
}

std::string Samples::summary(const char* unit, int decimals) const {
    // snprintf truncates text longer than the 160-byte buffer instead of writing past it.
    char text[160];
    std::snprintf(text, sizeof text, "median %.*f %s, min %.*f %s, max %.*f %s (%zu runs)", decimals,
                  median(), unit, decimals, min(), unit, decimals, max(), unit, m_values.size());
    return text;
}

} // namespace mirelo::bench
