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
  target_link_options(agent_only_early PRIVATE -Wl,-z,lazy)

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
endif()
