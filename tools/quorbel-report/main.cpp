// quorbel-report: reads Quorbel report files and tells which call stacks hold growing
// native memory. See cli.cpp for the commands.
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  return quorbel::report::run_report_tool(args, std::cout, std::cerr);
}
