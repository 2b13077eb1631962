// Option parsing and the reading passes behind each command. Every command reads its
// inputs as one sequence of runs, except diff of two files, which reads each on its own.
// html reads its input twice: once to find the top groups, once to keep their values over
// time, so that no group's history is held that the page does not show.
#include "cli.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "commands.h"
#include "usage.h"

namespace quorbel::report {

namespace {

// Read when the command line names no file; the relative name resolves against the current
// directory.
constexpr std::string_view default_file = "native_memory.log";

// Parses a non-negative number; with `sized`, one trailing K, M or G in either case multiplies it
// by a power of 1024, so "64k" becomes 64 * 1024 = 65536. Errors quote the text as typed, which is
// why the suffix is cut from a copy.
uint64_t number_argument(const std::string& name, const std::string& text, bool sized = false) {
  std::string digits = text;
  uint64_t scale = 1;
  if (sized && !digits.empty()) {
    char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
    scale = unit == 'K' ? 1 << 10 : unit == 'M' ? 1 << 20 : unit == 'G' ? 1 << 30 : 1;
    if (scale > 1) digits.pop_back();
  }
  auto value = parse_decimal(digits);
  // Dividing the limit by the scale tests the product without computing it, so the multiplication
  // below cannot wrap. The result also fits int64_t, which the cast for --min-bytes relies on.
  if (!value || *value > static_cast<uint64_t>(INT64_MAX) / scale)
    throw UsageError(name + " needs a number, not \"" + text + "\"");
  return *value * scale;
}

// Zero is refused because it names no snapshot in either direction. Whether the run has that many
// snapshots is not known yet; snapshot_index checks it after the input has been read.
int64_t snapshot_argument(const std::string& name, const std::string& text) {
  auto value = parse_signed(text);
  if (!value || *value == 0)
    throw UsageError(name + " needs a snapshot number (1 for the first, -1 for the last)");
  return *value;
}

// Splits a comma-separated list, keeping order and repeats. Names are looked up in upper case, so
// the option ignores case, while the error quotes the piece as typed.
std::vector<CallerType> type_list(const std::string& text) {
  std::vector<CallerType> types;
  size_t at = 0;
  // The test is <= so that the piece after a trailing comma, or an empty text, is still looked up
  // as a name. For "a,b" `at` goes 0, 2, 4 and the loop ends after two pieces.
  while (at <= text.size()) {
    // Without a further comma find gives npos, which min turns into the end of the text.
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

// What the command line asked for, before the run number is resolved.
struct Request {
  Options options;
  bool help = false, version = false;
  std::optional<int64_t> run;  // as given: negative counts from the end
};

// A first word that names no command and no file, and does not look like a file name,
// is a mistyped command ("leak" for "leaks").
bool looks_like_command(const std::string& word) {
  if (word.empty() || word[0] == '-' || word.find_first_of("./") != std::string::npos) return false;
  // The error_code overload keeps a failed lookup from throwing; exists then returns false and the
  // word counts as a mistyped command.
  std::error_code error;
  return !std::filesystem::exists(word, error);
}

// Turns the arguments into a Request without reading any input. A command is recognised as the
// first word alone; without one Options' default command stands. On a normal return `files` holds
// at least one name, which later code relies on when it takes files[0].
Request parse_options(const std::vector<std::string>& args) {
  Request request;
  Options& options = request.options;
  size_t i = 0;
  // Consuming the word moves `i` to 1, which is also how `command_given` below tells a typed
  // command from the default one.
  if (!args.empty() && find_command(args[0])) {
    options.command = args[i++];
  } else if (!args.empty() && args[0] == "help") {
    request.help = true;
    if (args.size() > 1 && find_command(args[1])) options.command = args[1];
    return request;
  } else if (!args.empty() && looks_like_command(args[0])) {
    throw UsageError("unknown command '" + args[0] + "' (commands: " + command_list() + ")");
  }
  bool command_given = i == 1;
  // The dereference needs options.command to be known to find_command: it is either a word just
  // found there or the default in Options, so that default must remain a real command.
  const CommandHelp& command = *find_command(options.command);
  bool only_files = false;
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    // A lone "-" is an input name, not an option, and after "--" even words that start with a dash
    // are inputs.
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
    // Just long options are split at the first '=': "--top=5" leaves "--top" in `arg` and "5" in
    // `value`. A later '=' stays in the value.
    if (size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      inline_value = true;
    }
    // Gives the option's value, inline or from the following argument. The second form advances
    // `i`, so a branch must call this once at most. The following word is taken even when it
    // starts with a dash, which is what lets "--run -1" work.
    auto next = [&]() -> std::string {
      if (inline_value) return value;
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      request.help = true;
      continue;
    }
    if (arg == "--version") {
      request.version = true;
      continue;
    }
    // The short form is mapped to the long one so that the table, applies() and the branches deal
    // with one spelling; `arg` keeps what was typed for the messages.
    std::string name = arg == "-o" ? "--output" : arg;
    // Checked before applies() so that a misspelt option and an option of another command get
    // different messages. A new option needs an entry here as well as a branch below, or it is
    // refused as unknown.
    static const char* const known[] = {"--json",   "--no-source", "--run",      "--top",
                                        "--type",   "--min-bytes", "--from",     "--to",
                                        "--weight", "--output",    "--group-by", "--snapshot"};
    if (std::find(std::begin(known), std::end(known), name) == std::end(known))
      throw UsageError("unknown option " + arg + " (try --help)");
    if (!applies(command, name))
      throw UsageError(arg + " is not an option of " + options.command +
                       (command_given ? "" : ", the default command") + " (see quorbel-report " +
                       options.command + " --help)");
    if (name == "--json") {
      options.json = true;
    } else if (name == "--no-source") {
      options.debug_info = false;
    } else if (name == "--run") {
      // The bounds keep the magnitude within uint32_t, so resolve_run can narrow a positive number
      // without loss. Zero is refused here because Options::run uses it for the last run.
      auto run = parse_signed(next());
      if (!run || *run == 0 || *run > static_cast<int64_t>(UINT32_MAX - 1) ||
          *run < -static_cast<int64_t>(UINT32_MAX - 1))
        throw UsageError("--run needs a run number (1 for the first, -1 for the last)");
      request.run = *run;
    } else if (name == "--top") {
      options.top = number_argument(arg, next());
    } else if (name == "--type") {
      options.types = type_list(next());
    } else if (name == "--min-bytes") {
      options.min_bytes = static_cast<int64_t>(number_argument(arg, next(), true));
    } else if (name == "--from") {
      options.from = snapshot_argument(arg, next());
    } else if (name == "--to") {
      options.to = snapshot_argument(arg, next());
    } else if (name == "--snapshot") {
      options.snapshot = snapshot_argument(arg, next());
    } else if (name == "--weight") {
      std::string weight = next();
      if (weight != "live" && weight != "allocated")
        throw UsageError("--weight is \"live\" or \"allocated\"");
      options.weight_allocated = weight == "allocated";
    } else if (name == "--output") {
      options.output = next();
    } else if (name == "--group-by") {
      options.group_by = parse_grouping(next());
      if (!options.group_by)
        throw UsageError(
            "--group-by is \"application\", \"function\", \"frames:N\" (N from 1) or "
            "\"stack\"");
    }
  }
  // Done last, after all words are seen, so that the default is added just when no input was
  // named.
  if (options.files.empty()) options.files.emplace_back(default_file);
  return request;
}

// Feeds the files into one model in command-line order, so that order decides which run counts as
// first or last.
void read_all(const std::vector<std::string>& files, Model& model) {
  for (const std::string& file : files) read_report_file(file, model);
}

// Gives the run the model selected, or explains its absence: an input without runs and a run
// number that does not exist get separate messages. The result is a reference obtained from the
// model, so callers keep the model alive while they use it.
const RunInfo& chosen_run(const Model& model, const Options& options, const std::string& inputs) {
  const RunInfo* run = model.selected();
  if (run) return *run;
  if (model.runs().empty()) throw UsageError(inputs + ": no run in the input");
  throw UsageError(inputs + " holds " +
                   format_count(static_cast<int64_t>(model.runs().size()), "run", "runs") +
                   ": there is no run " + std::to_string(options.run));
}

// Commands call this after reading and before chosen_run, so the notes still appear when the
// requested run turns out to be absent.
void print_notes(const Model& model, std::ostream& err) {
  for (const std::string& note : model.notes()) err << note << "\n";
}

// Joins the inputs for error messages, as in "a.log, b.log".
std::string inputs_name(const std::vector<std::string>& files) {
  std::string name;
  for (const std::string& file : files) name += (name.empty() ? "" : ", ") + file;
  return name;
}

// A snapshot number (1-based, negative from the end) as an index, `none` for the last.
uint32_t snapshot_index(int64_t number, uint32_t count, const RunInfo& run) {
  // With 5 snapshots, 2 gives index 1, -1 gives 4 and -5 gives 0, while -6 gives -1 and is
  // refused. The signed 64-bit arithmetic is what makes a number too far back show up as negative.
  int64_t index = number > 0 ? number - 1 : static_cast<int64_t>(count) + number;
  if (index < 0 || index >= static_cast<int64_t>(count))
    throw UsageError("run " + std::to_string(run.number) + " has " + std::to_string(count) +
                     " complete snapshots: there is no snapshot " + std::to_string(number));
  return static_cast<uint32_t>(index);
}

// Snapshot numbers (1-based, negative from the end) as the model's captures. Counted from
// the end below -1 they need the number of snapshots first, from a reading pass of its own.
void set_captures(const std::vector<int64_t>& numbers, const Options& options,
                  const std::string& what, ModelOptions& model_options) {
  // `none` here means not counted yet. Once a number has set the count, the loop skips the rest,
  // so one extra pass serves all of them.
  uint32_t count = none;
  for (int64_t number : numbers) {
    if (number >= -1 || count != none) continue;
    if (options.files.size() == 1 && options.files[0] == "-")
      throw UsageError(what + " below -1 read the input twice: give a file");
    // Built from the caller's options so that the counting pass selects the same run as the pass
    // that follows.
    Model counting(model_options);
    read_all(options.files, counting);
    const RunInfo& run = chosen_run(counting, options, inputs_name(options.files));
    count = run.snapshot_count;
    // Pins the run that was counted. With 0, the last run, a file still growing could otherwise
    // yield a different run in the next pass, and the count would not belong to it.
    model_options.run = run.number;
  }
  model_options.captures.clear();
  // Keeps the order of `numbers`, which callers index by position. With 5 snapshots {2, -3}
  // becomes {1, 2}, and -1 stays `none` because the last snapshot needs no count. Nothing is
  // range-checked here: callers pass the same numbers through snapshot_index after reading.
  for (int64_t number : numbers)
    model_options.captures.push_back(number == -1 ? none
                                     : number > 0 ? static_cast<uint32_t>(number - 1)
                                                  : static_cast<uint32_t>(count + number));
}

// Two files are read into separate models and compared at their last snapshots; any other number
// of files is one sequence, where two snapshots of a single run are compared.
void diff(const Options& options, std::ostream& out, std::ostream& err) {
  if (options.files.size() == 2) {
    Symbolizer symbols_a(options.debug_info, std::nullopt);
    Symbolizer symbols_b(options.debug_info, std::nullopt);
    ModelOptions each;
    each.grouping = command_grouping(options);
    // The namer has to be set before the model that uses it is built, so `each` is changed between
    // the two constructions and each file resolves frames through its own symbolizer.
    each.namer = &symbols_a;
    Model a(each);
    each.namer = &symbols_b;
    Model b(each);
    read_report_file(options.files[0], a);
    read_report_file(options.files[1], b);
    print_notes(a, err);
    print_notes(b, err);
    const RunInfo& run_a = chosen_run(a, options, options.files[0]);
    const RunInfo& run_b = chosen_run(b, options, options.files[1]);
    // The last snapshot of both runs is what gets compared, so a run without a complete one cannot
    // take part.
    for (const RunInfo* run : {&run_a, &run_b})
      if (run->snapshots.empty())
        throw UsageError(run->header.file + ": run " + std::to_string(run->number) +
                         " has no complete snapshot");
    diff_files_command({a, run_a, a.runs().size(), symbols_a},
                       {b, run_b, b.runs().size(), symbols_b}, options, out);
    return;
  }
  // Without options the comparison runs from the first snapshot to the last.
  int64_t from = options.from.value_or(1), to = options.to.value_or(-1);
  ModelOptions model_options;
  model_options.run = options.run;
  model_options.grouping = command_grouping(options);
  // Must come before the model is built: it fills the captures and may replace the run number.
  set_captures({from, to}, options, "diff --from/--to", model_options);
  Symbolizer symbols(options.debug_info, std::nullopt);
  model_options.namer = &symbols;
  Model model(model_options);
  read_all(options.files, model);
  print_notes(model, err);
  const RunInfo& run = chosen_run(model, options, inputs_name(options.files));
  uint32_t snapshots = static_cast<uint32_t>(run.snapshots.size());
  uint32_t a = snapshot_index(from, snapshots, run), b = snapshot_index(to, snapshots, run);
  diff_command({model, run, model.runs().size(), symbols}, a, b, options, out);
}

// Takes the options by value because it fills in the output name. One reading pass serves both
// forms, a single snapshot or the growth between two, and set_captures may add a counting pass
// before it.
void pprof(Options options, std::ostream& out, std::ostream& err) {
  // A sample keeps the frames its stacks share; an application path is no stack.
  if (options.group_by && options.group_by->kind == Grouping::application)
    throw UsageError("pprof --group-by is \"stack\", \"function\" or \"frames:N\"");
  // With several inputs the first one names the profile.
  if (options.output.empty()) options.output = pprof_default_output(options.files[0]);
  bool growth = options.from || options.to;
  if (growth && options.snapshot)
    throw UsageError("pprof takes --snapshot N or --from/--to, not both");
  // One number for a single snapshot, the last by default, or two for growth in the order from,
  // to. That order carries over to the captures, where pprof_command expects it.
  std::vector<int64_t> numbers = {options.snapshot.value_or(-1)};
  if (growth) numbers = {options.from.value_or(1), options.to.value_or(-1)};
  ModelOptions model_options;
  model_options.run = options.run;
  model_options.grouping = command_grouping(options);
  set_captures(numbers, options, growth ? "pprof --from/--to" : "pprof --snapshot", model_options);
  Symbolizer symbols(options.debug_info, std::nullopt);
  model_options.namer = &symbols;
  Model model(model_options);
  read_all(options.files, model);
  print_notes(model, err);
  const RunInfo& run = chosen_run(model, options, inputs_name(options.files));
  uint32_t snapshots = static_cast<uint32_t>(run.snapshots.size());
  PprofSnapshots shown;
  // back() is the single snapshot as well as the end of a growth range, so `to` is set in both
  // forms and `from` in the second alone.
  shown.to = snapshot_index(numbers.back(), snapshots, run);
  if (growth) shown.from = snapshot_index(numbers.front(), snapshots, run);
  pprof_command({model, run, model.runs().size(), symbols}, shown, options, out, err);
}

// html's first pass: the run, how many of its snapshots to take in and which groups to
// chart, as the options of the second. Its model is gone before the second is read, so
// that the two are never held at once.
ModelOptions html_first_pass(const Options& options, Symbolizer& symbols, std::ostream& err,
                             size_t& run_count) {
  ModelOptions first_options;
  first_options.run = options.run;
  first_options.grouping = command_grouping(options);
  first_options.namer = &symbols;
  Model first(first_options);
  read_all(options.files, first);
  print_notes(first, err);
  const RunInfo& first_run = chosen_run(first, options, inputs_name(options.files));
  run_count = first.runs().size();
  ModelOptions second_options;
  // The number actually found, not options.run: 0 would mean the last run again, and a new run may
  // have begun between the passes.
  second_options.run = first_run.number;
  second_options.grouping = first_options.grouping;
  second_options.namer = &symbols;
  // These group numbers come from the first model but are used by the second, which is why both
  // passes share the files, the grouping and the symbolizer.
  std::vector<uint32_t> charted = html_chart_groups(first, options);
  if (first_options.grouping.kind == Grouping::stack)
    second_options.series = std::move(charted);
  else
    second_options.group_series = std::move(charted);
  // A file still being written may have grown: take in what the first pass saw.
  second_options.snapshot_limit = static_cast<uint32_t>(first_run.snapshots.size());
  return second_options;
}

// Runs both passes and writes the page to standard output or to a file.
void html(const Options& options, std::ostream& out, std::ostream& err) {
  for (const std::string& file : options.files)
    if (file == "-") throw UsageError("html reads its input twice: give a file, not -");
  size_t run_count = 0;
  Symbolizer symbols(options.debug_info, std::nullopt);
  Model second(html_first_pass(options, symbols, err, run_count));
  read_all(options.files, second);
  const RunInfo& run = chosen_run(second, options, inputs_name(options.files));
  // The run count is the first pass's, in line with the snapshot limit, so the page describes the
  // input as it was then.
  RunView view{second, run, run_count, symbols};
  if (options.output.empty()) {
    html_command(view, options, out);
    return;
  }
  // Opened after both passes, so an error while reading leaves an existing output file untouched.
  std::ofstream file(options.output, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error(options.output + ": cannot be written");
  html_command(view, options, file);
  // Closing explicitly flushes the buffer while the stream state can still be tested; a failure in
  // the destructor, on a full disk for instance, would go unnoticed.
  file.close();
  if (!file) throw std::runtime_error(options.output + ": cannot be written");
}

// Serves summary, leaks and flame, which need one reading pass, plus a counting pass when a leaks
// window is counted from the end.
void single_pass(const Options& options, std::ostream& out, std::ostream& err) {
  ModelOptions model_options;
  model_options.run = options.run;
  model_options.grouping = command_grouping(options);
  // A dashboard plots what the page plots: the JSON of summary and leaks carries every
  // group's values over time.
  model_options.every_group_series =
      options.json && (options.command == "summary" || options.command == "leaks");
  bool window = options.command == "leaks" && (options.from || options.to);
  int64_t from = options.from.value_or(1), to = options.to.value_or(-1);
  if (window) {
    // Borrows set_captures just to turn the numbers into indices. They are then cleared, because a
    // window is expressed by its bounds and not by captured snapshots.
    set_captures({from, to}, options, "leaks --from/--to", model_options);
    uint32_t first = model_options.captures[0], last = model_options.captures[1];
    model_options.captures.clear();
    // `none` stands for the last snapshot and leaves the bound unset. The limit is one past the
    // last index: with 10 snapshots, --from 3 --to -2 gives first 2 and limit 9, so indices 2 to 8
    // are taken in.
    if (first != none) model_options.first_snapshot = first;
    if (last != none) model_options.snapshot_limit = last + 1;
  }
  Symbolizer symbols(options.debug_info, std::nullopt);
  model_options.namer = &symbols;
  Model model(model_options);
  read_all(options.files, model);
  print_notes(model, err);
  const RunInfo& run = chosen_run(model, options, inputs_name(options.files));
  // The ends are resolved again now that the run is read, which also refuses numbers out of range.
  // Growth needs two different snapshots, so --from 3 --to 3 is refused like a reversed window.
  if (window) {
    uint32_t a = snapshot_index(from, run.snapshot_count, run);
    uint32_t b = snapshot_index(to, run.snapshot_count, run);
    if (a >= b)
      throw UsageError("leaks --from " + std::to_string(from) + " --to " + std::to_string(to) +
                       ": the window needs a later --to than --from");
  }
  RunView view{model, run, model.runs().size(), symbols};
  // The last branch takes whatever is neither summary nor leaks, so a new command sent through
  // here needs its own branch or it runs as flame.
  if (options.command == "summary")
    summary_command(view, options, out);
  else if (options.command == "leaks")
    leaks_command(view, options, out);
  else
    flame_command(view, options, out, err);
}

// --run as a run number: counted from the end it needs the number of runs first.
uint32_t resolve_run(const Request& request) {
  const Options& options = request.options;
  // No --run and --run -1 both mean the last run, which the model can select without a count.
  if (!request.run || *request.run == -1) return 0;
  // A positive number passes unchecked; chosen_run reports it after reading if there is no such
  // run.
  if (*request.run > 0) return static_cast<uint32_t>(*request.run);
  for (const std::string& file : options.files)
    if (file == "-") throw UsageError("--run below -1 reads the input twice: give a file");
  ModelOptions counting_options;
  counting_options.run = none;  // selects no run: only counts them
  Model counting(counting_options);
  read_all(options.files, counting);
  int64_t count = static_cast<int64_t>(counting.runs().size());
  // With 4 runs, -2 gives 4 - 2 + 1 = 3 and -4 gives 1, while -5 makes the sum -1 and is refused.
  if (count + *request.run < 0)
    throw UsageError(inputs_name(options.files) + " holds " + format_count(count, "run", "runs") +
                     ": there is no run " + std::to_string(*request.run));
  return static_cast<uint32_t>(count + *request.run + 1);
}

// -h, --help and --version win over everything else before a "--".
bool answered_at_once(const std::vector<std::string>& args, std::ostream& out) {
  // Runs ahead of parse_options, so help is given even when other arguments would be rejected. If
  // both help and version appear, the first one decides.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--version") {
      out << version_text();
      return true;
    }
    if (arg == "-h" || arg == "--help") {
      const CommandHelp* command = args.empty() ? nullptr : find_command(args[0]);
      out << (command ? command_usage(*command) : general_usage());
      return true;
    }
  }
  return false;
}

}  // namespace

// Maps every outcome to an exit status: the steps below report problems by throwing, and the
// handlers at the end turn them into a message on `err` and a code. Nothing derived from
// std::exception leaves the function.
int run_report_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (answered_at_once(args, out)) return exit_ok;
    Request request = parse_options(args);
    if (request.help) {
      // Reached through the word "help", so the command to explain is the second argument; without
      // a known one the general text is printed.
      const CommandHelp* command = args.size() > 1 ? find_command(args[1]) : nullptr;
      out << (command ? command_usage(*command) : general_usage());
      return exit_ok;
    }
    Options& options = request.options;
    // Tested before resolve_run, so a refused combination costs no reading. It looks at
    // request.run because options.run would be 0 for an explicit --run -1 as well as for no --run.
    if (options.command == "diff" && options.files.size() == 2 &&
        (options.from || options.to || request.run))
      throw UsageError("diff of two files compares their last snapshots: no --from, --to or --run");
    // Must precede the dispatch: the commands read options.run, where a number counted from the
    // end has no representation.
    options.run = resolve_run(request);
    if (options.command == "diff")
      diff(options, out, err);
    else if (options.command == "html")
      html(options, out, err);
    else if (options.command == "pprof")
      pprof(options, out, err);
    else
      single_pass(options, out, err);
    out.flush();
    return exit_ok;
  } catch (const FormatError& error) {
    // Malformed input has its own handler so that it returns its own status, and its message is
    // printed without the tool's name.
    err << error.what() << "\n";
    return exit_malformed;
  } catch (const std::exception& error) {
    // Usage errors and output files that cannot be written both end here and share one status.
    err << "quorbel-report: " << error.what() << "\n";
    return exit_usage;
  }
}

}  // namespace quorbel::report
