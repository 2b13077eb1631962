// quorbel-report-gen: writes a synthetic report file, for benchmarks and experiments.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "format.h"
#include "generator.h"

#ifndef QUORBEL_VERSION
// Used only when the build does not define the version itself.
#define QUORBEL_VERSION "unknown"
#endif

namespace {

// The defaults named here are those a fresh GeneratorOptions must hold, since main changes only
// the fields whose options are given.
constexpr const char* usage_text =
    "Usage: quorbel-report-gen [OPTIONS]\n"
    "\n"
    "Writes a synthetic Quorbel report: runs of snapshots over stacks that leak, fill a\n"
    "cache, churn or free blocks never seen allocated.\n"
    "\n"
    "Options:\n"
    "  --stacks N      distinct stacks per run (default 1000)\n"
    "  --snapshots N   snapshots per run (default 10)\n"
    "  --depth N       frames per stack: 1 to N (default 5)\n"
    "  --runs N        runs, one after the other (default 1)\n"
    "  --seed N        seed of the random choices (default 1)\n"
    "  --all-at-once   every stack from the first snapshot on (default: they appear over the run)\n"
    "  -o FILE         write to FILE (default: standard output)\n"
    "  -h, --help      this text\n"
    "  --version       the tool's version\n";

}  // namespace

// Arguments are handled from left to right, so a repeated option takes its last value, and --help
// or --version ends the run before later arguments are looked at. The output file is opened only
// after all of them have parsed, so a mistyped option cannot truncate an existing file.
int main(int argc, char** argv) {
  quorbel::report::GeneratorOptions options;
  const char* output = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the current option and ends the process if it is absent or no plain
    // number. The default limit keeps the casts to uint32_t below lossless: 4294967296 is refused,
    // not turned into 0.
    auto value = [&](uint64_t max = UINT32_MAX) -> uint64_t {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quorbel-report-gen: %s needs a value\n", arg.c_str());
        std::exit(1);
      }
      // Moves the loop's own index, so the value is not read again as an option.
      auto number = quorbel::report::parse_decimal(argv[++i], max);
      if (!number) {
        std::fprintf(stderr, "quorbel-report-gen: %s needs a number, not \"%s\"\n", arg.c_str(),
                     argv[i]);
        std::exit(1);
      }
      return *number;
    };
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage_text, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("quorbel-report-gen %s\n", QUORBEL_VERSION);
      return 0;
    } else if (arg == "--stacks") {
      options.stacks = static_cast<uint32_t>(value());
    } else if (arg == "--snapshots") {
      options.snapshots = static_cast<uint32_t>(value());
    } else if (arg == "--depth") {
      options.max_depth = static_cast<uint32_t>(value());
    } else if (arg == "--runs") {
      options.runs = static_cast<uint32_t>(value());
    } else if (arg == "--seed") {
      // The seed is the one 64-bit option, hence the wider limit.
      options.seed = value(UINT64_MAX);
    } else if (arg == "--all-at-once") {
      options.gradual = false;
    } else if (arg == "-o" && i + 1 < argc) {
      // A trailing -o without a file name does not get here; it is reported as an unknown option.
      output = argv[++i];
    } else {
      std::fprintf(stderr, "quorbel-report-gen: unknown option %s (try --help)\n", arg.c_str());
      return 1;
    }
  }
  // Binary mode keeps the newlines as generated on platforms that translate them. If the open
  // fails, output is set, so the message below can print it.
  std::FILE* file = output ? std::fopen(output, "wb") : stdout;
  if (!file) {
    std::fprintf(stderr, "quorbel-report-gen: %s: %s\n", output, std::strerror(errno));
    return 1;
  }
  quorbel::report::generate_report(
      options, [&](std::string_view text) { std::fwrite(text.data(), 1, text.size(), file); });
  // Flushing brings out errors of text still buffered. Only a file opened here is closed; stdout
  // is left open.
  if (std::fflush(file) != 0 || (output && std::fclose(file) != 0)) {
    std::fprintf(stderr, "quorbel-report-gen: write failed: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
