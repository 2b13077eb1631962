// The command line of quorbel-report, as a function so that tests run it in process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quorbel::report {

// Exit status: 0 done, 1 a usage or input/output problem, 2 a malformed report line.
inline constexpr int exit_ok = 0;
inline constexpr int exit_usage = 1;
inline constexpr int exit_malformed = 2;

// `args` without the program name.
int run_report_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quorbel::report
