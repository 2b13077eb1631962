# The writer's golden snapshots are read from the source tree.
if(TARGET event_processing_writer_test)
  target_compile_definitions(
    event_processing_writer_test
    PRIVATE QUORBEL_GOLDEN_DIR="${QUORBEL_TEST_DIR}/event_processing/golden")
endif()

# The output tests read gzip members back with zlib.
if(TARGET event_processing_report_output_test)
  find_package(ZLIB REQUIRED)
  target_link_libraries(event_processing_report_output_test PRIVATE ZLIB::ZLIB)
endif()
