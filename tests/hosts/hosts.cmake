# Host programs that install the allocator, and the tests that run them as children.
# Sanitizer runtimes bring allocators of their own, so none of this is built under them.
if(NOT QUORBEL_FUZZ AND NOT QUORBEL_SANITIZE)
  # Allocation sites are found in the report by symbol: the executables export their
  # symbols, and no site may become a tail call, an inlined call or a folded builtin.
  set(QUORBEL_HOST_FLAGS -fno-optimize-sibling-calls -fno-builtin -fno-omit-frame-pointer)

  # The agent's objects linked into the program itself: it defines the allocator entry
  # points ahead of libc, as a preloaded library would, and the tests can look inside.
  add_executable(quorbel_host "${QUORBEL_TEST_DIR}/hosts/quorbel_host.cpp"
                              $<TARGET_OBJECTS:quorbel_core> $<TARGET_OBJECTS:quorbel_interpose>)
  target_include_directories(quorbel_host PRIVATE "${PROJECT_SOURCE_DIR}/include"
                                                  "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(quorbel_host PRIVATE ${QUORBEL_HOST_FLAGS})
  target_link_options(quorbel_host PRIVATE -rdynamic)
  target_link_libraries(quorbel_host PRIVATE Threads::Threads ${CMAKE_DL_LIBS})

  # A program that knows nothing of the agent; the launcher preloads the library into it.
  add_executable(plain_host "${QUORBEL_TEST_DIR}/hosts/plain_host.cpp")
  target_compile_options(plain_host PRIVATE ${QUORBEL_HOST_FLAGS})
  target_link_options(plain_host PRIVATE -rdynamic)
  target_link_libraries(plain_host PRIVATE Threads::Threads)

  # Linked without position independence and taking malloc's address (python3 is built so);
  # and a program that defines the allocator itself.
  add_executable(position_dependent_host "${QUORBEL_TEST_DIR}/hosts/position_dependent_host.cpp")
  target_compile_options(position_dependent_host PRIVATE ${QUORBEL_HOST_FLAGS} -fno-pie)
  target_link_options(position_dependent_host PRIVATE -no-pie -rdynamic)
  add_executable(own_allocator_host "${QUORBEL_TEST_DIR}/hosts/own_allocator_host.cpp")
  target_compile_options(own_allocator_host PRIVATE ${QUORBEL_HOST_FLAGS})
  target_link_options(own_allocator_host PRIVATE -rdynamic)

  # Bursts from many threads through thousands of stacks, after idle periods.
  add_executable(burst_host "${QUORBEL_TEST_DIR}/hosts/burst_host.cpp")
  target_compile_options(burst_host PRIVATE ${QUORBEL_HOST_FLAGS})
  target_link_options(burst_host PRIVATE -rdynamic)
  target_link_libraries(burst_host PRIVATE Threads::Threads)

  add_executable(hosts_child "${QUORBEL_TEST_DIR}/hosts/hosts_child.cpp"
                             "${QUORBEL_TEST_DIR}/support/child_process.cpp")
  target_include_directories(hosts_child PRIVATE "${QUORBEL_TEST_DIR}")
  target_link_libraries(hosts_child PRIVATE GTest::gtest GTest::gtest_main)
  target_compile_definitions(hosts_child PRIVATE
    QUORBEL_HOST="$<TARGET_FILE:quorbel_host>"
    QUORBEL_PLAIN_HOST="$<TARGET_FILE:plain_host>"
    QUORBEL_POSITION_DEPENDENT_HOST="$<TARGET_FILE:position_dependent_host>"
    QUORBEL_OWN_ALLOCATOR_HOST="$<TARGET_FILE:own_allocator_host>"
    QUORBEL_BURST_HOST="$<TARGET_FILE:burst_host>"
    QUORBEL_LAUNCHER="$<TARGET_FILE:quorbel_launcher>"
    QUORBEL_LIBRARY="$<TARGET_FILE:quorbel>"
    QUORBEL_REPORT_TOOL="$<TARGET_FILE:quorbel-report>")
  add_dependencies(hosts_child quorbel_host plain_host position_dependent_host
                   own_allocator_host burst_host quorbel_launcher quorbel quorbel-report)
  gtest_discover_tests(hosts_child DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS child TIMEOUT 120)
endif()
