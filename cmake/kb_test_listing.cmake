# Read by ctest for one test executable (KB_TEST_EXE): asks it for its tests
# the first time and after every rebuild, and adds each as a test of its own,
# named <folder>_<file>.<Suite>.<Test> after the source file that defines it
# and labelled with the folder and with <folder>_<file>. Asking at ctest time
# runs the executable under the environment the tests get (the sanitizers'
# options among it), not the build's.
get_filename_component(kb_exe_name "${KB_TEST_EXE}" NAME)
if(NOT EXISTS "${KB_TEST_EXE}")
  add_test("${kb_exe_name}_NOT_BUILT" "${kb_exe_name}_NOT_BUILT")
  return()
endif()

if(NOT EXISTS "${KB_TEST_LISTING}.cmake" OR "${KB_TEST_EXE}" IS_NEWER_THAN "${KB_TEST_LISTING}.cmake")
  execute_process(
    COMMAND "${KB_TEST_EXE}" --gtest_list_tests "--gtest_output=json:${KB_TEST_LISTING}.json"
    WORKING_DIRECTORY "${KB_TEST_WORKDIR}"
    TIMEOUT 60
    RESULT_VARIABLE kb_rc
    OUTPUT_VARIABLE kb_out
    ERROR_VARIABLE kb_out)
  if(NOT kb_rc EQUAL 0 OR NOT EXISTS "${KB_TEST_LISTING}.json")
    message(FATAL_ERROR "${KB_TEST_EXE} could not list its tests (${kb_rc}):\n${kb_out}")
  endif()
  file(READ "${KB_TEST_LISTING}.json" kb_json)
  string(JSON kb_suites LENGTH "${kb_json}" testsuites)
  set(kb_script "")
  math(EXPR kb_last_suite "${kb_suites} - 1")
  foreach(i RANGE ${kb_last_suite})
    # Each suite is taken out on its own: every query parses its whole text.
    string(JSON kb_suite GET "${kb_json}" testsuites ${i})
    string(JSON kb_suite_name GET "${kb_suite}" name)
    string(JSON kb_tests LENGTH "${kb_suite}" testsuite)
    if(kb_tests EQUAL 0)
      continue()
    endif()
    math(EXPR kb_last_test "${kb_tests} - 1")
    foreach(j RANGE ${kb_last_test})
      string(JSON kb_test GET "${kb_suite}" testsuite ${j})
      string(JSON kb_test_name GET "${kb_test}" name)
      string(JSON kb_file GET "${kb_test}" file)
      get_filename_component(kb_stem "${kb_file}" NAME_WE)
      get_filename_component(kb_dir "${kb_file}" DIRECTORY)
      get_filename_component(kb_folder "${kb_dir}" NAME)
      set(kb_full "${kb_suite_name}.${kb_test_name}")
      set(kb_name "${kb_folder}_${kb_stem}.${kb_full}")
      string(APPEND kb_script
        "add_test([==[${kb_name}]==] [==[${KB_TEST_EXE}]==] [==[--gtest_filter=${kb_full}]==] --gtest_also_run_disabled_tests)\n"
        "set_tests_properties([==[${kb_name}]==] PROPERTIES WORKING_DIRECTORY [==[${KB_TEST_WORKDIR}]==] TIMEOUT 600"
        " LABELS [==[${kb_folder};${kb_folder}_${kb_stem}]==] SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
      if(kb_suite_name MATCHES "^DISABLED_|/DISABLED_" OR kb_test_name MATCHES "^DISABLED_")
        string(APPEND kb_script "set_tests_properties([==[${kb_name}]==] PROPERTIES DISABLED TRUE)\n")
      endif()
    endforeach()
  endforeach()
  file(WRITE "${KB_TEST_LISTING}.cmake" "${kb_script}")
endif()
include("${KB_TEST_LISTING}.cmake")
