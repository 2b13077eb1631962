# Two builds of one function whose frames differ in size only, for the rule table's test of
# an object unloaded and another loaded in its place.
if(TARGET stack_walk_tables_test)
  foreach(_pad 24 40)
    add_library(frame_layout_${_pad} MODULE "${QUORBEL_TEST_DIR}/stack_walk/frame_layout.c")
    target_compile_definitions(frame_layout_${_pad} PRIVATE FRAME_PAD=${_pad})
    add_dependencies(stack_walk_tables_test frame_layout_${_pad})
  endforeach()
  target_compile_definitions(
    stack_walk_tables_test PRIVATE QUORBEL_LAYOUT_NARROW="$<TARGET_FILE:frame_layout_24>"
                                   QUORBEL_LAYOUT_WIDE="$<TARGET_FILE:frame_layout_40>")
endif()
