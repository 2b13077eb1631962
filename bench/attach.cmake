# The do-nothing agent that scripts/bench-attach --library measures against Quorbel's.
add_library(attach_nothing MODULE "${CMAKE_CURRENT_SOURCE_DIR}/attach_nothing.cpp")
target_include_directories(attach_nothing SYSTEM PRIVATE "${QUORBEL_JVMTI_INCLUDE}"
                                                         "${QUORBEL_JVMTI_INCLUDE}/linux")
