# The whole-agent benchmark's native program (scripts/bench-agent runs it with and without
# the agent). It must not link the agent, and its allocations must stay real calls.
add_executable(native_churn "${CMAKE_CURRENT_SOURCE_DIR}/native_churn.cpp")
target_compile_options(native_churn PRIVATE -fno-builtin)
target_link_libraries(native_churn PRIVATE Threads::Threads)
