# The benchmark's Java programs (scripts/bench-agent runs them), compiled for release 17
# into java-classes beside the benchmarks.
find_program(QUORBEL_BENCH_JAVAC javac)
if(QUORBEL_BENCH_JAVAC)
  set(_bench_classes "${CMAKE_CURRENT_BINARY_DIR}/java-classes")
  add_custom_command(
    OUTPUT "${_bench_classes}/ZipChurn.class"
    COMMAND "${QUORBEL_BENCH_JAVAC}" --release 17 -d "${_bench_classes}"
            "${CMAKE_CURRENT_SOURCE_DIR}/ZipChurn.java"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/ZipChurn.java"
    COMMENT "Compiling the benchmark's Java programs")
  add_custom_target(quorbel_bench_java_classes ALL DEPENDS "${_bench_classes}/ZipChurn.class")
endif()
