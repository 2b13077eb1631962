# Real JVMs under the launcher: the Java programs (compiled with javac for release 17), the
# JNI library that reports through the agent, and one run of the tests per installed JDK.
# JDKs are found at configure time: every /usr/lib/jvm/*/bin/java, each real one once.
if(NOT QUORBEL_FUZZ AND NOT QUORBEL_SANITIZE)
  find_program(QUORBEL_JAVAC javac)
  file(GLOB _java_launchers LIST_DIRECTORIES false /usr/lib/jvm/*/bin/java)
  set(_jdk_names)
  set(_jdk_launchers)
  set(_seen)
  foreach(_launcher IN LISTS _java_launchers)
    file(REAL_PATH "${_launcher}" _real)
    if(NOT _real IN_LIST _seen)
      list(APPEND _seen "${_real}")
      get_filename_component(_home "${_real}" DIRECTORY)
      get_filename_component(_home "${_home}" DIRECTORY)
      get_filename_component(_name "${_home}" NAME)
      list(APPEND _jdk_names "${_name}")
      list(APPEND _jdk_launchers "${_real}")
    endif()
  endforeach()

  if(QUORBEL_JAVAC AND _jdk_launchers)
    file(REAL_PATH "${QUORBEL_JAVAC}" _javac_real)
    get_filename_component(_javac_home "${_javac_real}" DIRECTORY)
    get_filename_component(_javac_home "${_javac_home}" DIRECTORY)

    set(_java_sources "${QUORBEL_TEST_DIR}/jvm/DeflaterChurn.java"
                      "${QUORBEL_TEST_DIR}/jvm/Subprocesses.java"
                      "${QUORBEL_TEST_DIR}/jvm/JniReport.java"
                      "${QUORBEL_TEST_DIR}/jvm/JavaFrames.java"
                      "${QUORBEL_TEST_DIR}/jvm/NativeLeaks.java"
                      "${QUORBEL_TEST_DIR}/jvm/TieredCounts.java"
                      "${QUORBEL_TEST_DIR}/jvm/NativeCalls.java"
                      "${QUORBEL_TEST_DIR}/jvm/ZipChurn.java"
                      "${QUORBEL_TEST_DIR}/jvm/AttachTarget.java")
    set(QUORBEL_JAVA_CLASSES "${CMAKE_CURRENT_BINARY_DIR}/java-classes")
    add_custom_command(
      OUTPUT "${QUORBEL_JAVA_CLASSES}/.stamp"
      COMMAND "${QUORBEL_JAVAC}" --release 17 -d "${QUORBEL_JAVA_CLASSES}" ${_java_sources}
      COMMAND "${CMAKE_COMMAND}" -E touch "${QUORBEL_JAVA_CLASSES}/.stamp"
      DEPENDS ${_java_sources}
      COMMENT "Compiling the Java test programs")
    add_custom_target(quorbel_java_classes ALL DEPENDS "${QUORBEL_JAVA_CLASSES}/.stamp")

    # Leaks through Debian's Java libraries with native memory (scripts/setup --tests
    # installs them), where they are installed: a class path of their jars, else empty.
    set(QUORBEL_LIBRARY_JARS "")
    set(_library_jars /usr/share/java/zstd-jni.jar /usr/share/java/jna.jar
                      /usr/share/java/netty-buffer.jar /usr/share/java/netty-common.jar)
    set(_have_library_jars TRUE)
    foreach(_jar IN LISTS _library_jars)
      if(NOT EXISTS "${_jar}")
        set(_have_library_jars FALSE)
      endif()
    endforeach()
    find_library(_zstd_jni NAMES zstd-jni)
    if(NOT _zstd_jni)
      set(_have_library_jars FALSE)
    endif()
    set(QUORBEL_LIBRARY_NATIVE "")
    if(_have_library_jars)
      # Where zstd-jni's native code is: JDKs other than Debian's do not look there.
      get_filename_component(QUORBEL_LIBRARY_NATIVE "${_zstd_jni}" DIRECTORY)
      list(JOIN _library_jars ":" QUORBEL_LIBRARY_JARS)
      set(QUORBEL_LIBRARY_CLASSES "${CMAKE_CURRENT_BINARY_DIR}/java-library-classes")
      add_custom_command(
        OUTPUT "${QUORBEL_LIBRARY_CLASSES}/.stamp"
        COMMAND "${QUORBEL_JAVAC}" --release 17 -cp "${QUORBEL_LIBRARY_JARS}" -d
                "${QUORBEL_LIBRARY_CLASSES}" "${QUORBEL_TEST_DIR}/jvm/LibraryLeaks.java"
        COMMAND "${CMAKE_COMMAND}" -E touch "${QUORBEL_LIBRARY_CLASSES}/.stamp"
        DEPENDS "${QUORBEL_TEST_DIR}/jvm/LibraryLeaks.java"
        COMMENT "Compiling the Java test programs of Debian's libraries")
      add_custom_target(quorbel_java_library_classes ALL
                        DEPENDS "${QUORBEL_LIBRARY_CLASSES}/.stamp")
      set(QUORBEL_LIBRARY_JARS "${QUORBEL_LIBRARY_JARS}:${QUORBEL_LIBRARY_CLASSES}")
    else()
      message(STATUS "zstd-jni, JNA or netty missing: their leak tests are skipped")
    endif()

    add_library(quorbel_jni_report SHARED "${QUORBEL_TEST_DIR}/jvm/jni_report.c")
    target_include_directories(quorbel_jni_report PRIVATE "${_javac_home}/include"
                                                          "${_javac_home}/include/linux")
    target_compile_options(quorbel_jni_report PRIVATE -fno-optimize-sibling-calls)
    target_link_libraries(quorbel_jni_report PRIVATE ${CMAKE_DL_LIBS})

    add_library(quorbel_native_calls SHARED "${QUORBEL_TEST_DIR}/jvm/native_calls.c")
    target_include_directories(quorbel_native_calls PRIVATE "${_javac_home}/include"
                                                            "${_javac_home}/include/linux")

    add_executable(jvm_child "${QUORBEL_TEST_DIR}/jvm/jvm_child.cpp"
                             "${QUORBEL_TEST_DIR}/jvm/launcher_jvm.cpp"
                             "${QUORBEL_TEST_DIR}/jvm/java_frames_child.cpp"
                             "${QUORBEL_TEST_DIR}/jvm/attach_jvm.cpp"
                             "${QUORBEL_TEST_DIR}/jvm/native_leaks_child.cpp"
                             "${QUORBEL_TEST_DIR}/support/child_process.cpp")
    # The report tool's JSON, read back with its tests' reader (which names the tool's cli.h).
    target_include_directories(jvm_child PRIVATE "${QUORBEL_TEST_DIR}"
                                                 "${PROJECT_SOURCE_DIR}/tools/quorbel-report")
    target_link_libraries(jvm_child PRIVATE GTest::gtest GTest::gtest_main)
    target_compile_definitions(jvm_child PRIVATE
      QUORBEL_LAUNCHER="$<TARGET_FILE:quorbel_launcher>"
      QUORBEL_LIBRARY="$<TARGET_FILE:quorbel>"
      QUORBEL_JAVA_CLASSES="${QUORBEL_JAVA_CLASSES}"
      QUORBEL_JNI_REPORT="$<TARGET_FILE:quorbel_jni_report>"
      QUORBEL_NATIVE_CALLS="$<TARGET_FILE:quorbel_native_calls>"
      QUORBEL_LIBRARY="$<TARGET_FILE:quorbel>"
      QUORBEL_REPORT="$<TARGET_FILE:quorbel-report>"
      QUORBEL_LIBRARY_JARS="${QUORBEL_LIBRARY_JARS}"
      QUORBEL_LIBRARY_NATIVE="${QUORBEL_LIBRARY_NATIVE}"
      QUORBEL_REPORT_FIXTURES="")
    add_dependencies(jvm_child quorbel_java_classes quorbel_jni_report quorbel_native_calls
                     quorbel_launcher quorbel
                     quorbel-report)
    if(_have_library_jars)
      add_dependencies(jvm_child quorbel_java_library_classes)
    endif()

    foreach(_name _launcher IN ZIP_LISTS _jdk_names _jdk_launchers)
      gtest_discover_tests(jvm_child TEST_PREFIX "${_name}."
                           DISCOVERY_TIMEOUT 60
                           PROPERTIES LABELS jvm TIMEOUT 300
                                      ENVIRONMENT "QUORBEL_TEST_JAVA=${_launcher}")
    endforeach()
  else()
    message(STATUS "No JDK found: the jvm tests are not built")
  endif()
endif()
