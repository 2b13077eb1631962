# The report tool's benchmark reads reports through the tool's own library.
if(TARGET report_bench)
  target_link_libraries(report_bench PRIVATE quorbel_report_lib)
endif()
