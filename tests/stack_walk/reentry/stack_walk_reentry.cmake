# A host program whose own malloc captures stacks the way the allocation hooks do; it
# replaces the process's allocator, so it never runs under the sanitizers.
if(NOT QUORBEL_FUZZ AND NOT QUORBEL_SANITIZE)
  add_executable(stack_walk_reentry_host "${QUORBEL_TEST_DIR}/stack_walk/reentry/host.cpp")
  target_link_libraries(stack_walk_reentry_host PRIVATE quorbel_core)
  foreach(_unwinder backtrace libunwind)
    add_test(NAME stack_walk_reentry_${_unwinder} COMMAND stack_walk_reentry_host ${_unwinder})
    set_tests_properties(stack_walk_reentry_${_unwinder} PROPERTIES LABELS child TIMEOUT 60)
  endforeach()
endif()
