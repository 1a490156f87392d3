# Run by ctest as it starts (see TestEntries.cmake): asks the program for its tests and
# registers an entry per test suite, or per test for the suites in SOCSIM_ENTRIES_PER_TEST.
# ctest reads this without the project's policies; the function keeps those it was defined
# with.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
function(_socsim_list_entries)
  set(_program ${SOCSIM_ENTRIES_PROGRAM})
  set(_prefix ${SOCSIM_ENTRIES_PREFIX})
  execute_process(COMMAND ${_program} --gtest_list_tests RESULT_VARIABLE _rc
                  OUTPUT_VARIABLE _listing ERROR_VARIABLE _errors)
  if(NOT _rc EQUAL 0)
    add_test(${_prefix} ${_program} ${SOCSIM_ENTRIES_ARGS})
    set_tests_properties(${_prefix} PROPERTIES LABELS ${_prefix})
    return()
  endif()

  # The listing: a suite per line ("Suite."), its tests indented below it; parameterised ones
  # carry a comment ("  # GetParam() = ...").
  string(REPLACE ";" "\\;" _listing "${_listing}")
  string(REPLACE "\n" ";" _lines "${_listing}")
  set(_suite "")
  set(_entries "")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE " *#.*$" "" _line "${_line}")
    if(_line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
      set(_suite ${CMAKE_MATCH_1})
      if(NOT _suite IN_LIST SOCSIM_ENTRIES_PER_TEST AND NOT _suite MATCHES "^DISABLED_")
        add_test(${_prefix}.${_suite} ${_program} --gtest_filter=${_suite}.*
                 ${SOCSIM_ENTRIES_ARGS})
        list(APPEND _entries ${_prefix}.${_suite})
      endif()
    elseif(_line MATCHES "^  ([A-Za-z0-9_/]+)$" AND _suite IN_LIST SOCSIM_ENTRIES_PER_TEST)
      set(_test ${CMAKE_MATCH_1})
      if(NOT _test MATCHES "^DISABLED_")
        add_test(${_prefix}.${_suite}.${_test} ${_program} --gtest_filter=${_suite}.${_test}
                 ${SOCSIM_ENTRIES_ARGS})
        list(APPEND _entries ${_prefix}.${_suite}.${_test})
      endif()
    endif()
  endforeach()
  if(_entries STREQUAL "")
    # A program that lists no tests is run whole, so the suite does not pass it over unseen.
    add_test(${_prefix} ${_program} ${SOCSIM_ENTRIES_ARGS})
    set(_entries ${_prefix})
  endif()
  set_tests_properties(${_entries} PROPERTIES LABELS ${_prefix})
endfunction()
cmake_policy(POP)
_socsim_list_entries()
