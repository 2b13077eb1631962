# Relocation rewriting, tested in host programs run as children: a shared library holding
# the rewriting code with a counting replacement table, a library the host links, one it
# opens later (with a dependency), and the host with its scenarios.
if(NOT QUORBEL_SANITIZE AND NOT QUORBEL_FUZZ)
  set(_dir "${QUORBEL_TEST_DIR}/agent_only")

  add_library(agent_only_counting SHARED "${_dir}/counting.cpp" $<TARGET_OBJECTS:quorbel_core>)
  target_include_directories(agent_only_counting PRIVATE "${PROJECT_SOURCE_DIR}/include"
                                                         "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(agent_only_counting PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(agent_only_counting PRIVATE -Wl,-z,now)

  # Lazy binding on purpose: its jump slots are unresolved when they are rewritten.
  add_library(agent_only_early SHARED "${_dir}/early.cpp")
  target_compile_options(agent_only_early PRIVATE -fno-builtin)
  # An old-style RPATH relative to itself, as the JDK's libraries have.
  target_link_options(agent_only_early PRIVATE -Wl,-z,lazy -Wl,--disable-new-dtags)
  set_target_properties(agent_only_early PROPERTIES BUILD_RPATH "\$ORIGIN")

  add_library(agent_only_late_dependency SHARED "${_dir}/late_dependency.cpp")
  target_compile_options(agent_only_late_dependency PRIVATE -fno-builtin)
  add_library(agent_only_late SHARED "${_dir}/late.cpp")
  target_compile_options(agent_only_late PRIVATE -fno-builtin)
  target_link_libraries(agent_only_late PRIVATE agent_only_late_dependency)
  target_link_options(agent_only_late PRIVATE -Wl,-z,now)

  add_executable(agent_only_host "${_dir}/host.cpp")
  target_compile_options(agent_only_host PRIVATE -fno-builtin)
  target_link_libraries(agent_only_host PRIVATE agent_only_counting agent_only_early
                                                Threads::Threads ${CMAKE_DL_LIBS})
  # Full binding: the executable's jump slots live in its read-only-after-relocation pages.
  target_link_options(agent_only_host PRIVATE -Wl,-z,now)
  # The late library is opened by its bare name, found through the host's run path.
  set_target_properties(agent_only_host PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:agent_only_late>")
  add_dependencies(agent_only_host agent_only_late)

  foreach(_scenario redirect relro refresh threads)
    add_test(NAME agent_only_${_scenario} COMMAND agent_only_host ${_scenario})
    set_tests_properties(agent_only_${_scenario} PROPERTIES LABELS child TIMEOUT 60)
  endforeach()

  # The same host with an old-style RPATH (searched before LD_LIBRARY_PATH) instead of RUNPATH.
  add_executable(agent_only_host_rpath "${_dir}/host.cpp")
  target_compile_options(agent_only_host_rpath PRIVATE -fno-builtin)
  target_link_libraries(agent_only_host_rpath PRIVATE agent_only_counting agent_only_early
                                                      Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(agent_only_host_rpath PRIVATE -Wl,-z,now -Wl,--disable-new-dtags)
  set_target_properties(agent_only_host_rpath PROPERTIES
                        BUILD_RPATH "$<TARGET_FILE_DIR:agent_only_late>")
  add_dependencies(agent_only_host_rpath agent_only_late)
  add_test(NAME agent_only_redirect_rpath COMMAND agent_only_host_rpath redirect)
  set_tests_properties(agent_only_redirect_rpath PROPERTIES LABELS child TIMEOUT 60)
endif()

# The exported dlsym/dlvsym, with the library preloaded.
if(NOT QUORBEL_SANITIZE AND NOT QUORBEL_FUZZ)
  add_library(agent_only_next_second SHARED "${_dir}/next_second.cpp")
  target_link_options(agent_only_next_second PRIVATE
                      "-Wl,--version-script=${_dir}/next_second.map")
  add_library(agent_only_next_first SHARED "${_dir}/next_first.cpp")
  target_link_libraries(agent_only_next_first PRIVATE ${CMAKE_DL_LIBS})
  add_executable(agent_only_dlsym_host "${_dir}/dlsym_host.cpp")
  # Link order is search order: the first library ahead of the second.
  target_link_libraries(agent_only_dlsym_host PRIVATE agent_only_next_first
                                                      agent_only_next_second ${CMAKE_DL_LIBS})
  # Nothing here calls the second library: keep its NEEDED entry all the same.
  target_link_options(agent_only_dlsym_host PRIVATE -Wl,--no-as-needed)
  add_test(NAME agent_only_dlsym COMMAND agent_only_dlsym_host)
  set_tests_properties(agent_only_dlsym PROPERTIES
    LABELS child TIMEOUT 60
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:quorbel>")
endif()

# Agent-only mode with the real library: a host that opens libquorbel.so itself and calls
# initQuorbel, and the tests that run it and read its report.
if(NOT QUORBEL_SANITIZE AND NOT QUORBEL_FUZZ)
  add_executable(agent_only_agent_host "${_dir}/agent_host.cpp")
  target_compile_options(agent_only_agent_host PRIVATE -fno-optimize-sibling-calls -fno-builtin
                                                       -fno-omit-frame-pointer)
  target_link_options(agent_only_agent_host PRIVATE -rdynamic)
  target_link_libraries(agent_only_agent_host PRIVATE agent_only_early ${CMAKE_DL_LIBS})
  set_target_properties(agent_only_agent_host PROPERTIES
                        BUILD_RPATH "$<TARGET_FILE_DIR:agent_only_late>")
  add_dependencies(agent_only_agent_host agent_only_late quorbel)

  add_library(agent_only_other_allocator SHARED "${_dir}/other_allocator.cpp")

  add_executable(agent_only_child "${_dir}/agent_only_child.cpp"
                                  "${QUORBEL_TEST_DIR}/support/child_process.cpp")
  target_include_directories(agent_only_child PRIVATE "${QUORBEL_TEST_DIR}")
  target_link_libraries(agent_only_child PRIVATE GTest::gtest GTest::gtest_main)
  target_compile_definitions(agent_only_child PRIVATE
    QUORBEL_AGENT_HOST="$<TARGET_FILE:agent_only_agent_host>"
    QUORBEL_OTHER_ALLOCATOR="$<TARGET_FILE:agent_only_other_allocator>"
    QUORBEL_LIBRARY="$<TARGET_FILE:quorbel>")
  add_dependencies(agent_only_child agent_only_agent_host agent_only_other_allocator quorbel)
  gtest_discover_tests(agent_only_child DISCOVERY_TIMEOUT 60 PROPERTIES LABELS child TIMEOUT 120)
endif()

# Real JVMs with -agentpath alone, and the foreign function API in both modes. JDKs are found
# at configure time (every /usr/lib/jvm/*/bin/java, each real one once); the feature version
# (read from each JDK's release file, here and by the test) tells which have the foreign
# function API. The Java programs are compiled by a javac whose JDK has
# the foreign function API (22 or later) when one is installed, else by any javac (without
# the FFM program).
if(NOT QUORBEL_SANITIZE AND NOT QUORBEL_FUZZ)
  file(GLOB _ao_launchers LIST_DIRECTORIES false /usr/lib/jvm/*/bin/java)
  set(_ao_names)
  set(_ao_javas)
  set(_ao_seen)
  set(_ao_ffm_javac)
  foreach(_launcher IN LISTS _ao_launchers)
    file(REAL_PATH "${_launcher}" _real)
    if(_real IN_LIST _ao_seen)
      continue()
    endif()
    list(APPEND _ao_seen "${_real}")
    get_filename_component(_home "${_real}" DIRECTORY)
    get_filename_component(_home "${_home}" DIRECTORY)
    get_filename_component(_name "${_home}" NAME)
    set(_major 0)
    if(EXISTS "${_home}/release")
      file(STRINGS "${_home}/release" _version REGEX "^JAVA_VERSION=")
      string(REGEX MATCH "\"([0-9]+)" _ignored "${_version}")
      set(_major "${CMAKE_MATCH_1}")
    endif()
    if(_major GREATER_EQUAL 22 AND NOT _ao_ffm_javac AND EXISTS "${_home}/bin/javac")
      set(_ao_ffm_javac "${_home}/bin/javac")
    endif()
    list(APPEND _ao_names "${_name}")
    list(APPEND _ao_javas "${_real}")
  endforeach()
  find_program(QUORBEL_JAVAC javac)
  set(_ao_javac "${_ao_ffm_javac}")
  if(NOT _ao_javac)
    set(_ao_javac "${QUORBEL_JAVAC}")
  endif()

  if(_ao_javac AND _ao_javas)
    set(_ao_classes "${CMAKE_CURRENT_BINARY_DIR}/agent-only-classes")
    set(_ao_churn "${QUORBEL_TEST_DIR}/jvm/DeflaterChurn.java")
    set(_ao_ffm_source "${_dir}/FfmAllocations.java")
    set(_ao_compile COMMAND "${_ao_javac}" --release 17 -d "${_ao_classes}" "${_ao_churn}")
    if(_ao_ffm_javac)
      list(APPEND _ao_compile
           COMMAND "${_ao_javac}" --release 22 -d "${_ao_classes}" "${_ao_ffm_source}")
    endif()
    add_custom_command(
      OUTPUT "${_ao_classes}/.stamp"
      ${_ao_compile}
      COMMAND "${CMAKE_COMMAND}" -E touch "${_ao_classes}/.stamp"
      DEPENDS "${_ao_churn}" "${_ao_ffm_source}"
      COMMENT "Compiling the agent-only Java test programs")
    add_custom_target(agent_only_java_classes ALL DEPENDS "${_ao_classes}/.stamp")

    add_executable(agent_only_jvm "${_dir}/agent_only_jvm.cpp"
                                  "${QUORBEL_TEST_DIR}/support/child_process.cpp")
    target_include_directories(agent_only_jvm PRIVATE "${QUORBEL_TEST_DIR}")
    target_link_libraries(agent_only_jvm PRIVATE GTest::gtest GTest::gtest_main)
    target_compile_definitions(agent_only_jvm PRIVATE
      QUORBEL_LIBRARY="$<TARGET_FILE:quorbel>"
      QUORBEL_LAUNCHER="$<TARGET_FILE:quorbel_launcher>"
      QUORBEL_AGENT_ONLY_CLASSES="${_ao_classes}")
    add_dependencies(agent_only_jvm agent_only_java_classes quorbel quorbel_launcher)
    foreach(_name _java IN ZIP_LISTS _ao_names _ao_javas)
      gtest_discover_tests(agent_only_jvm TEST_PREFIX "${_name}."
                           DISCOVERY_TIMEOUT 60
                           PROPERTIES LABELS jvm TIMEOUT 300
                                      ENVIRONMENT "QUORBEL_TEST_JAVA=${_java}")
    endforeach()
  else()
    message(STATUS "No JDK found: the agent-only jvm tests are not built")
  endif()
endif()
