// The tool's help texts: the general one and one per command, which also says which
// options the command takes, so that help and option checking cannot disagree.
#pragma once

#include <string>
#include <string_view>

namespace quorbel::report {

struct CommandHelp {
  std::string_view name;
  std::string_view options;  // those it accepts beside --run, --type, --json, --no-source
  std::string_view text;     // what it does, and the lines of its own options
};

// The command of that name, or null.
const CommandHelp* find_command(std::string_view name);
// "summary, leaks, diff, flame, html, pprof".
std::string command_list();
std::string general_usage();
std::string command_usage(const CommandHelp& command);
// Whether `option` (its long name: "--output" for -o) is one of the command's.
bool applies(const CommandHelp& command, std::string_view option);
std::string version_text();  // "quorbel-report 1.0\n"

}  // namespace quorbel::report
