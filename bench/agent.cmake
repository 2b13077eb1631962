# The whole-agent benchmark's native program (scripts/bench-agent runs it with and without
# the agent). It must not link the agent, and its allocations must stay real calls.
add_executable(native_churn "${CMAKE_CURRENT_SOURCE_DIR}/native_churn.cpp")
target_compile_options(native_churn PRIVATE -fno-builtin)
target_link_libraries(native_churn PRIVATE Threads::Threads)

# Its companions: a request loop with a multi-megabyte workspace per request, one producer
# whose blocks its consumer threads free, and blocks of 5 to 25 MiB that come and go.
foreach(_native native_workspace native_handoff native_large)
  add_executable(${_native} "${CMAKE_CURRENT_SOURCE_DIR}/${_native}.cpp")
  target_compile_options(${_native} PRIVATE -fno-builtin)
  target_link_libraries(${_native} PRIVATE Threads::Threads)
endforeach()
