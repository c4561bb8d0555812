# Run by CTest before the tests (see src/test/CMakeLists.txt): lists the tests of the test program
# and registers one CTest test per suite (TW_TEST_PROCESS "suite"), per test ("test") or per group
# of TW_TEST_GROUP_SIZE suites that follow each other in the listing ("group"), each run in a process
# of its own. A group's test is named after its suites, joined by "+", so `ctest -R Suite` still
# finds it.
# Inputs: TW_TEST_PROGRAM (the program), TW_TEST_PROCESS, TW_TEST_GROUP_SIZE, TW_TEST_TIMEOUT
# (seconds per process; a group's process gets that per suite), TW_TEST_EXCLUDE (test name
# patterns, ':'-separated, that no process runs).
cmake_policy(SET CMP0054 NEW)
execute_process(COMMAND "${TW_TEST_PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  # One failing test stands for the program that could not list its tests.
  add_test(test_tarnwick_list "${TW_TEST_PROGRAM}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(current_suite "")
set(group_suites "")
# Registers the suites gathered so far as one test.
function(tw_add_group_test suites)
  list(LENGTH suites count)
  if(count EQUAL 0)
    return()
  endif()
  list(JOIN suites "+" name)
  list(TRANSFORM suites APPEND ".*")
  list(JOIN suites ":" filter)
  if(TW_TEST_EXCLUDE)
    string(APPEND filter "-${TW_TEST_EXCLUDE}")
  endif()
  math(EXPR timeout "${TW_TEST_TIMEOUT} * ${count}")
  add_test("${name}" "${TW_TEST_PROGRAM}" "--gtest_filter=${filter}" --gtest_brief=1)
  set_tests_properties("${name}" PROPERTIES TIMEOUT "${timeout}")
endfunction()
foreach(line IN LISTS lines)
  # Suite lines start in the first column ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."), their
  # tests follow indented ("  Name" or "  Name/0  # GetParam() = ...").
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(current_suite "${CMAKE_MATCH_1}")
    if(TW_TEST_PROCESS STREQUAL "suite" AND NOT current_suite MATCHES "^DISABLED_")
      set(suite_filter "${current_suite}.*")
      if(TW_TEST_EXCLUDE)
        string(APPEND suite_filter "-${TW_TEST_EXCLUDE}")
      endif()
      add_test("${current_suite}" "${TW_TEST_PROGRAM}" "--gtest_filter=${suite_filter}" --gtest_brief=1)
      set_tests_properties("${current_suite}" PROPERTIES TIMEOUT "${TW_TEST_TIMEOUT}")
    elseif(TW_TEST_PROCESS STREQUAL "group" AND NOT current_suite MATCHES "^DISABLED_")
      list(APPEND group_suites "${current_suite}")
      list(LENGTH group_suites group_count)
      if(group_count GREATER_EQUAL TW_TEST_GROUP_SIZE)
        tw_add_group_test("${group_suites}")
        set(group_suites "")
      endif()
    endif()
  elseif(TW_TEST_PROCESS STREQUAL "test" AND line MATCHES "^  ([^ ]+)")
    set(test_name "${current_suite}.${CMAKE_MATCH_1}")
    if(NOT test_name MATCHES "(^|\\.)DISABLED_")
      set(test_filter "${test_name}")
      if(TW_TEST_EXCLUDE)
        string(APPEND test_filter "-${TW_TEST_EXCLUDE}")
      endif()
      add_test("${test_name}" "${TW_TEST_PROGRAM}" "--gtest_filter=${test_filter}" --gtest_brief=1)
      set_tests_properties("${test_name}" PROPERTIES TIMEOUT "${TW_TEST_TIMEOUT}")
    endif()
  endif()
endforeach()
tw_add_group_test("${group_suites}")
