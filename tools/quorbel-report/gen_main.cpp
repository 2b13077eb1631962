// quorbel-report-gen: writes a synthetic report file, for benchmarks and experiments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "generator.h"

int main(int argc, char** argv) {
  quorbel::report::GeneratorOptions options;
  const char* output = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> unsigned long long {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quorbel-report-gen: %s needs a value\n", arg.c_str());
        std::exit(1);
      }
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (arg == "--stacks")
      options.stacks = static_cast<uint32_t>(value());
    else if (arg == "--snapshots")
      options.snapshots = static_cast<uint32_t>(value());
    else if (arg == "--depth")
      options.max_depth = static_cast<uint32_t>(value());
    else if (arg == "--runs")
      options.runs = static_cast<uint32_t>(value());
    else if (arg == "--seed")
      options.seed = value();
    else if (arg == "--all-at-once")
      options.gradual = false;
    else if (arg == "-o" && i + 1 < argc)
      output = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: quorbel-report-gen [--stacks N] [--snapshots N] [--depth N] [--runs N]"
                   " [--seed N] [--all-at-once] [-o FILE]\n");
      return 1;
    }
  }
  std::FILE* file = output ? std::fopen(output, "wb") : stdout;
  if (!file) {
    std::fprintf(stderr, "quorbel-report-gen: %s: %s\n", output, std::strerror(errno));
    return 1;
  }
  quorbel::report::generate_report(
      options, [&](std::string_view text) { std::fwrite(text.data(), 1, text.size(), file); });
  if (std::fflush(file) != 0 || (output && std::fclose(file) != 0)) {
    std::fprintf(stderr, "quorbel-report-gen: write failed: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
