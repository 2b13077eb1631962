// Option parsing and the reading passes behind each command. Every command reads its
// inputs as one sequence of runs, except diff of two files, which reads each on its own.
// html reads its input twice: once to find the top stacks, once to keep their values over
// time, so that no stack's history is held that the page does not show.
#include "cli.h"

#include <fstream>
#include <map>

#include "commands.h"

namespace quorbel::report {

namespace {

constexpr std::string_view default_file = "native_memory.log";

constexpr std::string_view usage_text = R"(Usage: quorbel-report [COMMAND] [OPTIONS] [FILE...]

Reads Quorbel report files (default: native_memory.log) and tells which call stacks hold
growing native memory. Several files are read as one sequence of runs, in order.

Commands:
  summary   the run's settings and span, ring buffer health, live totals, the top stacks
            by live bytes (JNI apart) and the unmatched frees and reallocs (the default)
  leaks     allocating stacks ranked by steady growth of their live bytes
  diff      per-stack change between two snapshots of a run (--from, --to), or between
            the last snapshots of two files
  flame     folded stacks "outer;...;inner weight" for flame-graph tools
  html      a self-contained HTML report: chart, sortable table, flame graph

Options:
  --run N          the run to read, 1 for the first (default: the last)
  --top N          how many stacks to show (default 10; html table 100; flame all)
  --type LIST      caller types, comma-separated: ALLOCATOR, JNI_ALLOCATOR,
                   UNMATCHED_FREER, UNMATCHED_REALLOCER, UNMATCHED_JNI_FREER,
                   UNMATCHED_JNI_REALLOCER (any case)
  --min-bytes N    leave out stacks below N bytes (live bytes; growth for leaks; the
                   change for diff); suffixes K, M, G
  --json           JSON output instead of text
  --from N, --to N diff: snapshot numbers, 1 for the first, -1 for the last
                   (default 1 and -1)
  --weight W       flame: "live" bytes (default) or "allocated" bytes
  -o, --output F   html: write the page to F (default: standard output)
  --no-source      do not read objects on disk for file:line and symbols
  -h, --help       this text

Exit status: 0 done, 1 a usage or input/output problem, 2 a malformed report line.
)";

const std::map<std::string_view, int> commands = {
    {"summary", 0}, {"leaks", 1}, {"diff", 2}, {"flame", 3}, {"html", 4}};

uint64_t number_argument(const std::string& name, const std::string& text, bool sized = false) {
  std::string digits = text;
  uint64_t scale = 1;
  if (sized && !digits.empty()) {
    char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
    scale = unit == 'K' ? 1 << 10 : unit == 'M' ? 1 << 20 : unit == 'G' ? 1 << 30 : 1;
    if (scale > 1) digits.pop_back();
  }
  auto value = parse_decimal(digits);
  if (!value || *value > static_cast<uint64_t>(INT64_MAX) / scale)
    throw UsageError(name + " needs a number, not \"" + text + "\"");
  return *value * scale;
}

int64_t snapshot_argument(const std::string& name, const std::string& text) {
  auto value = parse_signed(text);
  if (!value || *value == 0)
    throw UsageError(name + " needs a snapshot number (1 for the first, -1 for the last)");
  return *value;
}

std::vector<CallerType> type_list(const std::string& text) {
  std::vector<CallerType> types;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = std::min(text.find(',', at), text.size());
    std::string name = text.substr(at, comma - at);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto type = caller_type_from_name(name);
    if (!type)
      throw UsageError("--type: unknown caller type \"" + text.substr(at, comma - at) + "\"");
    types.push_back(*type);
    at = comma + 1;
  }
  return types;
}

Options parse_options(const std::vector<std::string>& args, bool& help) {
  Options options;
  size_t i = 0;
  if (!args.empty() && commands.count(args[0])) options.command = args[i++];
  bool only_files = false;
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    if (only_files || arg == "-" || arg.empty() || arg[0] != '-') {
      options.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    std::string value;
    bool inline_value = false;
    if (size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      inline_value = true;
    }
    auto next = [&]() -> std::string {
      if (inline_value) return value;
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--no-source") {
      options.debug_info = false;
    } else if (arg == "--run") {
      uint64_t run = number_argument(arg, next());
      if (run == 0 || run > UINT32_MAX - 1) throw UsageError("--run counts from 1");
      options.run = static_cast<uint32_t>(run);
    } else if (arg == "--top") {
      options.top = number_argument(arg, next());
    } else if (arg == "--type") {
      options.types = type_list(next());
    } else if (arg == "--min-bytes") {
      options.min_bytes = static_cast<int64_t>(number_argument(arg, next(), true));
    } else if (arg == "--from") {
      options.from = snapshot_argument(arg, next());
    } else if (arg == "--to") {
      options.to = snapshot_argument(arg, next());
    } else if (arg == "--weight") {
      std::string weight = next();
      if (weight != "live" && weight != "allocated")
        throw UsageError("--weight is \"live\" or \"allocated\"");
      options.weight_allocated = weight == "allocated";
    } else if (arg == "-o" || arg == "--output") {
      options.output = next();
    } else {
      throw UsageError("unknown option " + arg + " (try --help)");
    }
  }
  if (options.files.empty()) options.files.emplace_back(default_file);
  return options;
}

void read_all(const std::vector<std::string>& files, Model& model) {
  for (const std::string& file : files) read_report_file(file, model);
}

const RunInfo& chosen_run(const Model& model, const Options& options, const std::string& inputs) {
  const RunInfo* run = model.selected();
  if (run) return *run;
  if (model.runs().empty()) throw UsageError(inputs + ": no run in the input");
  throw UsageError(inputs + " holds " + std::to_string(model.runs().size()) +
                   " runs: there is no run " + std::to_string(options.run));
}

void print_notes(const Model& model, std::ostream& err) {
  for (const std::string& note : model.notes()) err << note << "\n";
}

std::string inputs_name(const std::vector<std::string>& files) {
  std::string name;
  for (const std::string& file : files) name += (name.empty() ? "" : ", ") + file;
  return name;
}

// A snapshot number (1-based, negative from the end) as an index, `none` for the last.
uint32_t snapshot_index(int64_t number, uint32_t count, const RunInfo& run) {
  int64_t index = number > 0 ? number - 1 : static_cast<int64_t>(count) + number;
  if (index < 0 || index >= static_cast<int64_t>(count))
    throw UsageError("run " + std::to_string(run.number) + " has " + std::to_string(count) +
                     " complete snapshots: there is no snapshot " + std::to_string(number));
  return static_cast<uint32_t>(index);
}

void diff(const Options& options, std::ostream& out, std::ostream& err) {
  if (options.files.size() == 2) {
    if (options.from || options.to || options.run)
      throw UsageError("diff of two files compares their last snapshots: no --from, --to or --run");
    Model a, b;
    read_report_file(options.files[0], a);
    read_report_file(options.files[1], b);
    print_notes(a, err);
    print_notes(b, err);
    const RunInfo& run_a = chosen_run(a, options, options.files[0]);
    const RunInfo& run_b = chosen_run(b, options, options.files[1]);
    for (const RunInfo* run : {&run_a, &run_b})
      if (run->snapshots.empty())
        throw UsageError(run->header.file + ": run " + std::to_string(run->number) +
                         " has no complete snapshot");
    Symbolizer symbols_a(options.debug_info, run_a.header.start_time);
    Symbolizer symbols_b(options.debug_info, run_b.header.start_time);
    diff_files_command({a, run_a, a.runs().size(), symbols_a},
                       {b, run_b, b.runs().size(), symbols_b}, options, out);
    return;
  }
  int64_t from = options.from.value_or(1), to = options.to.value_or(-1);
  ModelOptions model_options;
  model_options.run = options.run;
  // Counting the snapshots first is needed only for numbers counted from the end.
  uint32_t count = none;
  if ((from < 0 && from != -1) || (to < 0 && to != -1)) {
    if (options.files.size() == 1 && options.files[0] == "-")
      throw UsageError("diff --from/--to below -1 read the input twice: give a file");
    Model counting(model_options);
    read_all(options.files, counting);
    const RunInfo& run = chosen_run(counting, options, inputs_name(options.files));
    count = run.snapshot_count;
    model_options.run = run.number;
  }
  auto capture = [&](int64_t number) -> uint32_t {
    return number == -1 ? none
           : number > 0 ? static_cast<uint32_t>(number - 1)
                        : static_cast<uint32_t>(count + number);
  };
  model_options.captures = {capture(from), capture(to)};
  Model model(model_options);
  read_all(options.files, model);
  print_notes(model, err);
  const RunInfo& run = chosen_run(model, options, inputs_name(options.files));
  uint32_t snapshots = static_cast<uint32_t>(run.snapshots.size());
  uint32_t a = snapshot_index(from, snapshots, run), b = snapshot_index(to, snapshots, run);
  Symbolizer symbols(options.debug_info, run.header.start_time);
  diff_command({model, run, model.runs().size(), symbols}, a, b, options, out);
}

void html(const Options& options, std::ostream& out, std::ostream& err) {
  for (const std::string& file : options.files)
    if (file == "-") throw UsageError("html reads its input twice: give a file, not -");
  ModelOptions first_options;
  first_options.run = options.run;
  Model first(first_options);
  read_all(options.files, first);
  print_notes(first, err);
  const RunInfo& first_run = chosen_run(first, options, inputs_name(options.files));
  ModelOptions second_options;
  second_options.run = first_run.number;
  second_options.series = html_chart_stacks(first, options);
  // A file still being written may have grown: take in what the first pass saw.
  second_options.snapshot_limit = static_cast<uint32_t>(first_run.snapshots.size());
  Model second(second_options);
  read_all(options.files, second);
  const RunInfo& run = chosen_run(second, options, inputs_name(options.files));
  Symbolizer symbols(options.debug_info, run.header.start_time);
  RunView view{second, run, first.runs().size(), symbols};
  if (options.output.empty()) {
    html_command(view, options, out);
    return;
  }
  std::ofstream file(options.output, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error(options.output + ": cannot be written");
  html_command(view, options, file);
  file.close();
  if (!file) throw std::runtime_error(options.output + ": cannot be written");
}

void single_pass(const Options& options, std::ostream& out, std::ostream& err) {
  ModelOptions model_options;
  model_options.run = options.run;
  Model model(model_options);
  read_all(options.files, model);
  print_notes(model, err);
  const RunInfo& run = chosen_run(model, options, inputs_name(options.files));
  Symbolizer symbols(options.debug_info, run.header.start_time);
  RunView view{model, run, model.runs().size(), symbols};
  if (options.command == "summary")
    summary_command(view, options, out);
  else if (options.command == "leaks")
    leaks_command(view, options, out);
  else
    flame_command(view, options, out);
}

}  // namespace

int run_report_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    bool help = false;
    Options options = parse_options(args, help);
    if (help) {
      out << usage_text;
      return exit_ok;
    }
    if (options.command == "diff")
      diff(options, out, err);
    else if (options.command == "html")
      html(options, out, err);
    else
      single_pass(options, out, err);
    out.flush();
    return exit_ok;
  } catch (const FormatError& error) {
    err << error.what() << "\n";
    return exit_malformed;
  } catch (const std::exception& error) {
    err << "quorbel-report: " << error.what() << "\n";
    return exit_usage;
  }
}

}  // namespace quorbel::report
