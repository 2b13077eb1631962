# The shape of the shipped library: NEEDED entries, soname, exported symbols.
if(NOT QUORBEL_FUZZ AND NOT QUORBEL_SANITIZE)
  add_test(NAME library_shape
           COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-library" $<TARGET_FILE:quorbel>)
endif()
add_test(NAME format_check COMMAND "${PROJECT_SOURCE_DIR}/scripts/format" --check)
# Includes follow the order in which the modules call one another.
add_test(NAME include_order COMMAND "${PROJECT_SOURCE_DIR}/scripts/check-includes")
