# The allocator's contracts seen from programs that know nothing of the agent, run with the
# library preloaded (untraced) and through the launcher (traced, with each unwinder).
if(NOT QUORBEL_FUZZ AND NOT QUORBEL_SANITIZE)
  set(_dir "${QUORBEL_TEST_DIR}/contracts")
  # Allocation sites are found in the report by symbol: no site may become a tail call, an
  # inlined call or a folded builtin.
  set(_flags -fno-optimize-sibling-calls -fno-builtin -fno-omit-frame-pointer)
  add_library(contracts_constructor SHARED "${_dir}/constructor_library.cpp")
  target_compile_options(contracts_constructor PRIVATE ${_flags})

  add_executable(contracts_host "${_dir}/contracts_host.cpp")
  # No request may be folded into a known result either.
  target_compile_options(contracts_host PRIVATE ${_flags} -Wno-alloc-size-larger-than)
  target_link_options(contracts_host PRIVATE -rdynamic)
  target_link_libraries(contracts_host PRIVATE contracts_constructor Threads::Threads
                                               ${CMAKE_DL_LIBS})

  add_executable(contracts_child "${_dir}/contracts_child.cpp"
                                 "${QUORBEL_TEST_DIR}/support/child_process.cpp")
  target_include_directories(contracts_child PRIVATE "${QUORBEL_TEST_DIR}")
  target_link_libraries(contracts_child PRIVATE GTest::gtest GTest::gtest_main)
  target_compile_definitions(contracts_child PRIVATE
    QUORBEL_CONTRACTS_HOST="$<TARGET_FILE:contracts_host>"
    QUORBEL_LAUNCHER="$<TARGET_FILE:quorbel_launcher>"
    QUORBEL_LIBRARY="$<TARGET_FILE:quorbel>")
  add_dependencies(contracts_child contracts_host quorbel_launcher quorbel)
  gtest_discover_tests(contracts_child DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS child TIMEOUT 600)
endif()
