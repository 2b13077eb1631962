// Reading speed and peak memory of quorbel-report on a large generated report: 100,000
// distinct stacks over 100 snapshots, about 1.2 GB, written to a temporary file on first
// use (QUORBEL_REPORT_BENCH_FILE names another). The file is generated in a child process
// so that the peak resident size reported (peak_rss_MiB) is the reader's own. The reading
// passes group stacks by function, as summary and leaks do by default.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>

#include "cli.h"
#include "generator.h"
#include "model.h"

using namespace quorbel::report;

namespace {

constexpr uint32_t bench_stacks = 100000;
constexpr uint32_t bench_snapshots = 100;
constexpr uint32_t bench_depth = 2;

std::string bench_file() {
  const char* named = std::getenv("QUORBEL_REPORT_BENCH_FILE");
  return named ? named : "/tmp/quorbel-report-bench.log";
}

GeneratorOptions bench_options() {
  GeneratorOptions options;
  options.stacks = bench_stacks;
  options.snapshots = bench_snapshots;
  options.max_depth = bench_depth;
  return options;
}

// The file's size, generating it first when it is missing.
off_t ensure_file(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && info.st_size > 0) return info.st_size;
  pid_t child = ::fork();
  if (child == 0) {
    std::string partial = path + ".partial";
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (!file) ::_exit(1);
    generate_report(bench_options(),
                    [&](std::string_view text) { std::fwrite(text.data(), 1, text.size(), file); });
    bool ok = std::fclose(file) == 0 && std::rename(partial.c_str(), path.c_str()) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::stat(path.c_str(), &info) != 0) return 0;
  return info.st_size;
}

double peak_rss_mib() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_ReadLargeReport(benchmark::State& state) {
  std::string path = bench_file();
  off_t size = ensure_file(path);
  if (size == 0) {
    state.SkipWithError("cannot write the benchmark report");
    return;
  }
  size_t stacks = 0, groups = 0;
  ModelOptions options;
  options.grouping = Grouping{Grouping::function, 0};
  for (auto _ : state) {
    Model model(options);
    read_report_file(path, model);
    stacks = model.stack_count();
    groups = model.group_count();
    benchmark::DoNotOptimize(stacks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["stacks"] = static_cast<double>(stacks);
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ReadLargeReport)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole command, as a user runs it (grouped by default, no objects read from disk).
void BM_CommandOnLargeReport(benchmark::State& state, const char* command) {
  std::string path = bench_file();
  off_t size = ensure_file(path);
  NullBuffer null;
  std::ostream out(&null);
  for (auto _ : state) {
    int status = run_report_tool({command, "--no-source", path}, out, out);
    if (status != 0) state.SkipWithError("the command failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK_CAPTURE(BM_CommandOnLargeReport, summary, "summary")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CommandOnLargeReport, leaks, "leaks")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Parsing alone, from memory: no reads, no page cache.
void BM_ParseInMemory(benchmark::State& state) {
  GeneratorOptions options = bench_options();
  options.stacks = 20000;
  options.snapshots = 40;
  options.max_depth = 5;
  std::string text;
  generate_report(options, [&](std::string_view piece) { text += piece; });
  for (auto _ : state) {
    Model model;
    read_report_text("memory.log", text, model);
    benchmark::DoNotOptimize(model.stack_count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
