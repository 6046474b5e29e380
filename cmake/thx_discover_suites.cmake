# Run after a test program is linked: lists its tests and writes one CTest test per
# test suite (the program run with --gtest_filter=<suite>.*). A process per suite
# rather than per test: under the sanitizers every start of a Qt test program costs
# about a CPU-second, which over hundreds of tests was a large part of a test run.
#
# cmake -D CONFIG=<file> -P thx_discover_suites.cmake, where the file (written by
# thx_tests) sets EXE, NAME, OUT, TIMEOUT, DISCOVERY_TIMEOUT, ENV_MODS (a list of
# NAME=set:VALUE entries) and SLOW (suites that CTest starts first; "*" for all).
include("${CONFIG}")
set(ENV{QT_QPA_PLATFORM} offscreen)
# Listing allocates nothing worth a leak check, and a report here would fail the build.
set(ENV{ASAN_OPTIONS} detect_leaks=0)
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc
  TIMEOUT ${DISCOVERY_TIMEOUT})
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "Listing the tests of ${EXE} failed (${rc}):\n${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends its name with a dot; the
  # lines of its tests are indented. Typed and value-parameterised suites carry
  # a "  # TypeParam = ..." note after the name.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_|/DISABLED_")
      continue()
    endif()
    set(test "${NAME}.${suite}")
    string(APPEND script
      "add_test([==[${test}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT ${TIMEOUT} ENVIRONMENT QT_QPA_PLATFORM=offscreen")
    list(FIND SLOW "*" all_slow)
    list(FIND SLOW "${suite}" slow)
    if(all_slow GREATER -1 OR slow GREATER -1)
      string(APPEND script " COST 1000")
    endif()
    if(ENV_MODS)
      # One bracket argument: the whole list arrives as one property value.
      string(APPEND script " ENVIRONMENT_MODIFICATION [==[${ENV_MODS}]==]")
    endif()
    string(APPEND script ")\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
