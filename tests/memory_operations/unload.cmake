# A plugin unloaded right after it allocates, run under the launcher as a child.
if(NOT QUORBEL_FUZZ AND NOT QUORBEL_SANITIZE)
  set(_dir "${QUORBEL_TEST_DIR}/memory_operations")
  add_library(unload_plugin MODULE "${_dir}/unload_plugin.c")
  target_compile_options(unload_plugin PRIVATE -fno-builtin -fno-optimize-sibling-calls
                                               -fno-omit-frame-pointer)
  add_executable(unload_host "${_dir}/unload_host.cpp")
  target_link_libraries(unload_host PRIVATE ${CMAKE_DL_LIBS})
  add_executable(unload_child "${_dir}/unload_child.cpp" "${QUORBEL_TEST_DIR}/support/child_process.cpp")
  target_include_directories(unload_child PRIVATE "${QUORBEL_TEST_DIR}")
  target_link_libraries(unload_child PRIVATE GTest::gtest GTest::gtest_main)
  target_compile_definitions(unload_child PRIVATE
    QUORBEL_LAUNCHER="$<TARGET_FILE:quorbel_launcher>"
    QUORBEL_UNLOAD_HOST="$<TARGET_FILE:unload_host>"
    QUORBEL_UNLOAD_PLUGIN="$<TARGET_FILE:unload_plugin>")
  add_dependencies(unload_child unload_host unload_plugin quorbel_launcher quorbel)
  gtest_discover_tests(unload_child DISCOVERY_TIMEOUT 60 PROPERTIES LABELS child TIMEOUT 120)
endif()
