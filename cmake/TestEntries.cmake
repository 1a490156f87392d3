# Test programs as ctest entries that ctest can run side by side.
#
#   socsim_test_entries(<target> [PER_TEST <suite>...] [ARGS <argument>...])
#
# Registers one ctest entry per gtest test suite of <target>, named <target>.<suite> and
# labelled <target>, and one entry per test for each suite named after PER_TEST (named
# <target>.<suite>.<test>). The program lists its tests itself each time ctest starts, so the
# entries are always those of the program as built, and a test generated from files (a
# platform file, say) is there as soon as its file is. Should the listing fail (the program is
# not built, say), the whole program is one entry, which then shows why.
include_guard(GLOBAL)

function(socsim_test_entries target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PER_TEST;ARGS")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}-entries.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"set(SOCSIM_ENTRIES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(SOCSIM_ENTRIES_PREFIX [==[${target}]==])
set(SOCSIM_ENTRIES_PER_TEST [==[${arg_PER_TEST}]==])
set(SOCSIM_ENTRIES_ARGS [==[${arg_ARGS}]==])
include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ListTestEntries.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
