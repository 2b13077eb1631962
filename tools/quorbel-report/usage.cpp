// The tool's help texts, and which options each command takes.
#include "usage.h"

#include <algorithm>
#include <string>

namespace quorbel::report {

namespace {

#ifndef QUORBEL_VERSION
// Holds the help texts and answers the questions asked about commands. The command_help table is
// the single source: find_command looks an entry up, command_usage prints its text followed by the
// shared option lines, command_list joins the names, and applies reads its option list. A command
// added to the table is therefore known to all four, while the general text is separate and has to
// be edited by hand. QUORBEL_VERSION has to be a string, since version_text appends it; a build
// that does not define it reports "unknown".
#define QUORBEL_VERSION "unknown"
#endif

// Printed exactly as laid out here, so line breaks and column alignment are part of the output,
// and the text starts right after the opening parenthesis to avoid a blank first line. It restates
// facts held elsewhere: the commands and their options from command_help, and the default of 10
// that summary.cpp keeps in default_top. A change to one of those needs the same change here.
constexpr std::string_view usage_text = R"(Usage: quorbel-report [COMMAND] [OPTIONS] [FILE...]

Reads Quorbel report files (default: native_memory.log) and tells which call stacks hold
growing native memory. Several files are read as one sequence of runs, in order. Every
output says first how many events the agent dropped (DISCARDED_EVENTS) in the snapshots
it used: a dropped free leaves its block looking live.

Commands:
  summary   the run's settings and span, live totals, the top groups of stacks by live
            bytes (JNI apart) and the unmatched frees and reallocs (the default)
  leaks     a verdict on growth: groups of stacks that grew, application first, each
            with its rate since its growth began, labelled steady, weak or uncertain
  diff      per-stack change between two snapshots of a run, or between the last
            snapshots of two files
  flame     folded stacks "outer;...;inner weight" for flame-graph tools
  html      a self-contained HTML report: chart, sortable table of groups of stacks,
            flame graph
  pprof     a snapshot, or the growth between two, as a gzip-compressed profile.proto
            for go tool pprof and continuous-profiling systems

Options of every command:
  --run N          the run to read: 1 for the first, -1 for the last (the default), -2
                   for the one before it
  --group-by G     how stacks are put together: "application" (stacks that reach the
                   application's Java code by their path into it: its method, the JDK
                   class it calls, the native object entered; other stacks by function),
                   "function" (frames compared by object and name, without offsets;
                   frames nobody can name by object and offset), "frames:N" (only the
                   innermost N frames, by function) or "stack" (each stack apart).
                   Default: application for summary, leaks and html; stack for diff and
                   flame
  --top N          how many to show (default 10; html table 100; flame all)
  --type LIST      caller types, comma-separated: ALLOCATOR, JNI_ALLOCATOR,
                   UNMATCHED_FREER, UNMATCHED_REALLOCER, UNMATCHED_JNI_FREER,
                   UNMATCHED_JNI_REALLOCER (any case)
  --min-bytes N    leave out what is smaller (suffixes K, M, G)
  --json           JSON output instead of text
  --no-source      do not read objects on disk for file:line and symbols
  -h, --help       this text; after a command, that command's options
  --version        the tool's version

"quorbel-report COMMAND --help" lists the options of one command.

Exit status: 0 done, 1 a usage or input/output problem, 2 a malformed report line.
)";

// This and the next two pieces describe options shared by the commands. command_usage appends them
// to a command's own option list, so they use the same column layout, and each ends in a newline
// because nothing is inserted between them.
constexpr std::string_view run_help =
    "  --run N          the run to read: 1 for the first, -1 for the last (the default)\n";
// Kept apart from a command's own text so that the list of caller types is written once for the
// per-command help; the general usage text has its own copy.
constexpr std::string_view type_help =
    "  --type LIST      caller types, comma-separated, any case: ALLOCATOR, JNI_ALLOCATOR,\n"
    "                   UNMATCHED_FREER, UNMATCHED_REALLOCER, UNMATCHED_JNI_FREER,\n"
    "                   UNMATCHED_JNI_REALLOCER\n";
// Comes last in the command help, so its final newline ends the whole text.
constexpr std::string_view tail_help =
    "  --json           JSON output instead of text\n"
    "  --no-source      do not read objects on disk for file:line and symbols\n"
    "  -h, --help       this text\n";

// Each entry gives the name, the options it takes beyond the common ones, and the help text. The
// options are canonical long names separated by single spaces, which is the form applies splits; a
// short form such as -o appears only in the text. Each text has to end inside its "Options:" list
// with a newline, because the shared option lines continue that list. The order of the entries is
// the order in which command_list names them.
const CommandHelp command_help[] = {
    {"summary", "--group-by --top --min-bytes",
     "The run's settings and time span, the events dropped, ring buffer health, live totals\n"
     "now and at the first snapshot, the top groups of stacks by live bytes (JNI apart), each\n"
     "with its largest member stacks below it, and the unmatched frees and reallocs.\n\n"
     "Options:\n"
     "  --group-by G     application (the default: one group per path from an application\n"
     "                   method into native code; other stacks by function), function\n"
     "                   (frames compared by object and name, without offsets), frames:N (the\n"
     "                   innermost N frames) or stack (each apart)\n"
     "  --top N          groups per section (default 10)\n"
     "  --min-bytes N    leave out groups with fewer live bytes (suffixes K, M, G)\n"},
    {"leaks", "--group-by --top --min-bytes --from --to",
     "A verdict on growth. Each allocating group of stacks that grew shows its growth per\n"
     "minute over the window in which it grows (from its last low to the last snapshot) and\n"
     "the snapshot where that began; groups are ranked application first, then steady ones,\n"
     "then by that rate times the fit of a line to their live bytes, and labelled: steady\n"
     "(grew in at least two thirds of the periods with a fit of 0.80, or in steps with a fit\n"
     "of 0.90 and no fall, and by at least 1/200 of the run's live bytes), weak (any other\n"
     "growth), uncertain (grew in periods whose snapshot reports dropped events, which look\n"
     "like growth). The agent's own blocks are its overhead, never a candidate. Snapshots\n"
     "written before anything was traced count as no period. Needs three snapshots.\n\n"
     "Options:\n"
     "  --from N, --to N the window to judge: snapshot numbers, 1 for the first, -1 for the\n"
     "                   last (default 1 and -1)\n"
     "  --group-by G     application (the default: one group per path from an application\n"
     "                   method into native code; other stacks by function), function\n"
     "                   (frames compared by object and name, without offsets), frames:N (the\n"
     "                   innermost N frames) or stack (each apart)\n"
     "  --top N          candidates to show (default 10)\n"
     "  --min-bytes N    leave out candidates that grew less (suffixes K, M, G)\n"},
    {"diff", "--group-by --top --min-bytes --from --to",
     "The change per stack between two snapshots of a run, or between the last snapshots\n"
     "of two files (stacks matched by object and object-relative address).\n\n"
     "Options:\n"
     "  --from N, --to N snapshot numbers: 1 for the first, -1 for the last (default 1 and\n"
     "                   -1); not with two files\n"
     "  --group-by G     stack (the default), application (one group per path from an\n"
     "                   application method into native code), function (frames compared\n"
     "                   by object and name, without offsets) or frames:N (the innermost N)\n"
     "  --top N          changes per section (default 10)\n"
     "  --min-bytes N    leave out smaller changes of live bytes (suffixes K, M, G)\n"},
    {"flame", "--group-by --top --min-bytes --weight",
     "Folded stacks of the last snapshot, \"outer;...;inner weight\", for flame-graph tools.\n"
     "A warning about dropped events goes to standard error.\n\n"
     "Options:\n"
     "  --weight W       \"live\" bytes (the default) or \"allocated\" bytes\n"
     "  --group-by G     stack (the default: frames without a symbol by object and offset),\n"
     "                   function (frames by name, without offsets) or frames:N (only the\n"
     "                   innermost N frames)\n"
     "  --top N          the heaviest N folded lines (default all)\n"
     "  --min-bytes N    leave out lighter lines (suffixes K, M, G)\n"},
    {"html", "--group-by --top --min-bytes --output",
     "One self-contained HTML page: the events dropped, a chart of live bytes over time of\n"
     "the totals and the top 10 groups of stacks, a flame graph and a sortable table of\n"
     "groups, each with its largest member stacks. It reads its input twice: give files,\n"
     "not -.\n\n"
     "Options:\n"
     "  -o, --output F   write the page to F (default: standard output)\n"
     "  --group-by G     application (the default: one group per path from an application\n"
     "                   method into native code; other stacks by function), function\n"
     "                   (frames compared by object and name, without offsets), frames:N (the\n"
     "                   innermost N frames) or stack (each apart)\n"
     "  --top N          table rows (default 100)\n"
     "  --min-bytes N    leave out groups with fewer live bytes from the table (suffixes K,\n"
     "                   M, G)\n"},
    {"pprof", "--group-by --output --snapshot --from --to",
     "One snapshot's allocating stacks (the last by default) as a gzip-compressed pprof\n"
     "profile.proto, with the sample types of Go's heap profiles: alloc_objects and\n"
     "alloc_space (allocations since start-up), inuse_objects and inuse_space (what is live).\n"
     "With --from/--to the values are the change between two snapshots: inuse_space is the\n"
     "growth a leak shows. Each sample is labelled with its caller_type and category. A\n"
     "warning about dropped events goes to standard error.\n\n"
     "Options:\n"
     "  -o, --output F   write the profile to F, - for standard output (default: beside the\n"
     "                   first input, its name ending in .pb.gz instead of its extension)\n"
     "  --snapshot N     the snapshot: 1 for the first, -1 for the last (the default)\n"
     "  --from N, --to N the change from snapshot N to snapshot M (default 1 and -1)\n"
     "  --group-by G     stack (the default: one sample per stack), function (stacks whose\n"
     "                   frames compare by object and symbol make one sample) or frames:N\n"
     "                   (only the innermost N frames)\n"},
};

}  // namespace

// Matches the whole name and is case-sensitive, so neither an abbreviation nor "Summary" is found.
// The returned pointer refers to the static table: it stays valid for the life of the program and
// must not be freed. An unknown name gives null, which the caller has to test before passing the
// entry on.
const CommandHelp* find_command(std::string_view name) {
  for (const CommandHelp& c : command_help)
    if (c.name == name) return &c;
  return nullptr;
}

// Builds the help of one command from its usage line, its own text and the shared option lines, in
// that order. For diff the first line is "Usage: quorbel-report diff [OPTIONS] [FILE...]",
// followed by a blank line.
std::string command_usage(const CommandHelp& c) {
  std::string text = "Usage: quorbel-report " + std::string(c.name) + " [OPTIONS] [FILE...]\n\n";
  text += c.text;
  text += run_help;
  text += type_help;
  text += tail_help;
  return text;
}

// Gives the names in table order, currently "summary, leaks, diff, flame, html, pprof".
std::string command_list() {
  std::string list;
  // The separator goes before each name but the first, so there is none to trim at the end. The
  // conversion to std::string is what makes the + a concatenation, since its left side is a plain
  // literal.
  for (const CommandHelp& c : command_help)
    list += (list.empty() ? "" : ", ") + std::string(c.name);
  return list;
}

// Options beside those every command takes, by canonical name.
bool applies(const CommandHelp& command, std::string_view option) {
  // These are accepted for any command and so are not repeated in the table. --help and --version
  // are in neither place, so the answer for them is false.
  if (option == "--run" || option == "--type" || option == "--json" || option == "--no-source")
    return true;
  std::string_view list = command.options;
  // Compares whole words, since a plain substring search would find "--to" inside "--top". For the
  // list "--group-by --top" the first word spans 0 to 10, the next starts at 11 and ends at 16,
  // and the position then becomes 17, past the end, which stops the loop.
  for (size_t at = 0; at < list.size();) {
    // The last word has no space after it; find then returns npos, and the minimum turns that into
    // the end of the list. Without it, adding 1 to npos would wrap to 0 and the loop would start
    // over.
    size_t end = std::min(list.find(' ', at), list.size());
    if (list.substr(at, end - at) == option) return true;
    at = end + 1;
  }
  return false;
}

std::string general_usage() {
  return std::string(usage_text);
}

std::string version_text() {
  // The std::string comes first so that each + appends to it; two literals cannot be added.
  // Without a defined version the line is "quorbel-report unknown".
  return std::string("quorbel-report ") + QUORBEL_VERSION + "\n";
}

}  // namespace quorbel::report
