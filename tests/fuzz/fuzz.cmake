# libFuzzer targets for the option parser and the AVL table, built only in the fuzz
# preset (clang; every object already carries -fsanitize=fuzzer-no-link,address,undefined).
# Each gets a short CTest run labelled "fuzz"; new corpus entries go to the build tree,
# the checked-in seeds are read only. -close_fd_mask=2 silences the targets' own error
# messages (one per rejected option text); libFuzzer and sanitizer reports still show.
#
# Longer runs, after `cmake --preset fuzz && cmake --build build/fuzz`, one target at a
# time (with -jobs, libFuzzer writes fuzz-<n>.log into the current directory):
#   build/fuzz/tests/config_fuzz -max_total_time=3600 -jobs=8 -workers=8 -close_fd_mask=2 \
#     -dict=tests/fuzz/config.dict build/fuzz/tests/fuzz_corpus/config_fuzz \
#     tests/fuzz/seeds/config
#   build/fuzz/tests/aht_avl_fuzz -max_total_time=3600 -jobs=8 -workers=8 -close_fd_mask=2 \
#     build/fuzz/tests/fuzz_corpus/aht_avl_fuzz
if(QUORBEL_FUZZ)
  set(_fuzz_dir "${QUORBEL_TEST_DIR}/fuzz")
  set(_fuzz_seconds 60)

  function(quorbel_add_fuzzer name)
    cmake_parse_arguments(FUZZ "" "SEEDS;DICT" "" ${ARGN})
    add_executable(${name} "${_fuzz_dir}/${name}.cpp")
    target_link_libraries(${name} PRIVATE quorbel_core)
    target_include_directories(${name} PRIVATE "${QUORBEL_TEST_DIR}")
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)

    set(_corpus "${CMAKE_CURRENT_BINARY_DIR}/fuzz_corpus/${name}")
    file(MAKE_DIRECTORY "${_corpus}")
    set(_arguments -max_total_time=${_fuzz_seconds} -print_final_stats=1 -timeout=10
                   -close_fd_mask=2)
    if(FUZZ_DICT)
      list(APPEND _arguments "-dict=${FUZZ_DICT}")
    endif()
    add_test(NAME ${name} COMMAND ${name} ${_arguments} "${_corpus}" ${FUZZ_SEEDS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  endfunction()

  quorbel_add_fuzzer(config_fuzz SEEDS "${_fuzz_dir}/seeds/config" DICT "${_fuzz_dir}/config.dict")
  quorbel_add_fuzzer(aht_avl_fuzz)
endif()
