// libFuzzer target for the report reader and the commands behind it: any bytes give a
// model or a clean FormatError, and every command prints whatever model results, as text
// and as JSON, under each grouping, without a crash, a hang, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "commands.h"
#include "reader.h"

using namespace quorbel::report;

namespace {

void print_everything(const Model& model) {
  const RunInfo* run = model.selected();
  if (!run) return;
  Symbolizer symbols(false, run->header.start_time);
  RunView view{model, *run, model.runs().size(), symbols};
  std::ostringstream out;
  for (bool json : {false, true}) {
    Options options;
    options.json = json;
    summary_command(view, options, out);
    leaks_command(view, options, out);
    flame_command(view, options, out, out);
    html_command(view, options, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* grouping : {"stack", "function", "frames:1"}) {
    ModelOptions options;
    options.grouping = *parse_grouping(grouping);
    Model model(options);
    try {
      read_report_text("fuzz.log", text, model);
    } catch (const FormatError&) {
      return 0;
    }
    print_everything(model);
  }
  return 0;
}
