# Runs by ctest, before the tests (included from a file ferrowire_test_groups writes): lists the
# tests of one test program and adds one ctest test for each of its test suites. A suite's tests
# run in one process: a sanitizer's start and its leak check at exit cost about half a CPU second
# a process, more than most tests themselves. A suite's first estimate of its cost comes from
# tests/costs.txt, so that ctest, which starts the costliest first, does not leave a long suite
# for the end of a run that has no timings of its own yet (a fresh build).
#
# Set by the caller: FW_PROGRAM (the test program), FW_NAME (its target name), FW_FILTER (a gtest
# filter choosing its tests), FW_SUFFIX (appended to each suite's name), FW_LIST (the file the
# suites' tests are written to, kept until the program changes) and FW_PROPERTIES (the tests'
# properties, a list of name-value pairs).
if(NOT EXISTS "${FW_PROGRAM}")
  add_test("${FW_NAME}${FW_SUFFIX}_NOT_BUILT" "${FW_NAME}${FW_SUFFIX}_NOT_BUILT")
else()
  if(NOT EXISTS "${FW_LIST}" OR "${FW_PROGRAM}" IS_NEWER_THAN "${FW_LIST}")
    execute_process(COMMAND "${FW_PROGRAM}" --gtest_list_tests "--gtest_filter=${FW_FILTER}"
      OUTPUT_VARIABLE _listing RESULT_VARIABLE _result TIMEOUT 120)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "${FW_PROGRAM} could not list its tests (${_result}):\n${_listing}")
    endif()
    # Drop the comments of parameterised tests (they may hold characters a CMake list splits on),
    # then read suites ("Suite.") and their tests ("  Test").
    string(REGEX REPLACE "  #[^\n]*" "" _listing "${_listing}")
    string(REGEX REPLACE "[;\\[\\]]" "" _listing "${_listing}")
    string(REPLACE "\n" ";" _lines "${_listing}")
    set(_suites "")
    set(_suite "")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "^([^ ]+)\\.$")
        set(_suite "${CMAKE_MATCH_1}")
        list(APPEND _suites "${_suite}")
        set(_tests_${_suite} "")
      elseif(_line MATCHES "^  ([^ ]+)$" AND NOT _suite STREQUAL "")
        list(APPEND _tests_${_suite} "${_suite}.${CMAKE_MATCH_1}")
      endif()
    endforeach()
    file(READ "${CMAKE_CURRENT_LIST_DIR}/../tests/costs.txt" _costs)
    set(_costs "\n${_costs}")
    set(_script "")
    foreach(_suite IN LISTS _suites)
      if(FW_FILTER STREQUAL "*")
        set(_filter "${_suite}.*")
      else()
        # Only some of the suite's tests were chosen: name them one by one.
        list(JOIN _tests_${_suite} ":" _filter)
      endif()
      set(_cost 1)
      if(_costs MATCHES "\n${_suite}${FW_SUFFIX} ([0-9]+)")
        set(_cost ${CMAKE_MATCH_1})
      endif()
      string(APPEND _script "add_test([==[${_suite}${FW_SUFFIX}]==] [==[${FW_PROGRAM}]==] "
        "[==[--gtest_filter=${_filter}]==])\n"
        "set_tests_properties([==[${_suite}${FW_SUFFIX}]==] PROPERTIES COST ${_cost} ${FW_PROPERTIES})\n")
    endforeach()
    file(WRITE "${FW_LIST}" "${_script}")
  endif()
  include("${FW_LIST}")
endif()
