# Tests of quorbel-report. They link the tool's own library (not the agent's objects), so
# their files are named *_rtest.cpp and built here rather than by the *_test.cpp glob.
set(_report_test_dir "${CMAKE_CURRENT_LIST_DIR}")

if(QUORBEL_FUZZ)
  # Any bytes give a result or a clean format error: never a crash, a hang or a leak.
  add_executable(report_fuzz "${_report_test_dir}/report_fuzz.cpp")
  target_link_libraries(report_fuzz PRIVATE quorbel_report_lib)
  target_link_options(report_fuzz PRIVATE -fsanitize=fuzzer)
  set(_report_corpus "${CMAKE_CURRENT_BINARY_DIR}/report_fuzz_corpus")
  file(MAKE_DIRECTORY "${_report_corpus}")
  add_test(NAME report_fuzz
           COMMAND report_fuzz -max_total_time=60 -timeout=10 -rss_limit_mb=2048
                   -dict=${_report_test_dir}/report_fuzz.dict "${_report_corpus}"
                   "${_report_test_dir}/fixtures")
  set_tests_properties(report_fuzz PROPERTIES LABELS fuzz TIMEOUT 240)
  return()
endif()

function(quorbel_add_report_test name)
  add_executable(${name} "${_report_test_dir}/${name}.cpp")
  target_link_libraries(${name} PRIVATE quorbel_report_lib GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${_report_test_dir}")
  target_compile_definitions(${name} PRIVATE
                             QUORBEL_REPORT_FIXTURES="${_report_test_dir}/fixtures")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARGN})
endfunction()

quorbel_add_report_test(report_format_rtest)
quorbel_add_report_test(report_reader_rtest)
quorbel_add_report_test(report_model_rtest)
quorbel_add_report_test(report_commands_rtest)
quorbel_add_report_test(report_symbols_rtest)
quorbel_add_report_test(report_cli_rtest)
# Reads its exports back through the generated classes, through `go tool pprof` when Go is
# installed, and in speedscope (from npm, into viewers/ by scripts/setup --tests) in chromium.
quorbel_add_report_test(report_pprof_rtest)
target_compile_definitions(report_pprof_rtest PRIVATE
  QUORBEL_SPEEDSCOPE="${_report_test_dir}/viewers/node_modules/speedscope/dist/release")
target_compile_definitions(report_cli_rtest PRIVATE
                           QUORBEL_REPORT_GEN="$<TARGET_FILE:quorbel-report-gen>")
# Loads the HTML report in headless chromium; skipped when chromium is not installed.
quorbel_add_report_test(report_html_rtest LABELS browser)
