# Shared helpers: warnings, sanitizers, precompiled headers, the linker, and the
# one-library-per-folder / one-test-program-per-library pattern.
include(CheckLinkerFlag)

option(THALASSIX_PCH "Precompile the common headers once and reuse them in every target" ON)
option(THALASSIX_UNITY "Compile each library and test program in unity batches (a file opts out with SKIP_UNITY_BUILD_INCLUSION)" ON)

# Precompiled headers. Only what most files include: a small header loads fast and
# is compiled once per kind below, not once per target. Every library and test
# program reuses one of these (REUSE_FROM), so a folder or file added later needs
# no edit here. Never put a project header here: a change to it would rebuild everything.
set(THX_PCH_HEADERS
  <QtCore/QString> <QtCore/QByteArray> <QtCore/QList> <QtCore/QObject>
  <nlohmann/json.hpp>
  <algorithm> <cstdint> <functional> <memory> <optional> <string> <string_view> <vector>)
set(THX_PCH_UI_HEADERS <QtWidgets/QWidget> <QtWidgets/QLabel> <QtWidgets/QBoxLayout> <QtWidgets/QPushButton>)
set(THX_PCH_TEST_HEADERS <gtest/gtest.h>)

function(thx_common_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(THALASSIX_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # In a unity batch g++ takes a file's anonymous namespace for a header's and warns
    # about every coroutine frame that holds one of its types.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(THALASSIX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang 14 cannot emit the function-type check for coroutine frames; the rest of UBSan stays.
      target_compile_options(${target} PRIVATE -fno-sanitize=function)
      target_link_options(${target} PRIVATE -fno-sanitize=function)
    endif()
    if(THALASSIX_FUZZ)
      # In the fuzz build an undefined-behaviour report ends the run, so libFuzzer saves the input as a crash.
      target_compile_options(${target} PRIVATE -fno-sanitize-recover=undefined)
      target_link_options(${target} PRIVATE -fno-sanitize-recover=undefined)
    endif()
  endif()
  if(THX_LINKER_FLAG)
    target_link_options(${target} PRIVATE ${THX_LINKER_FLAG})
  endif()
endfunction()

# The fastest linker there is: lld, else gold, else the default one.
set(THX_LINKER_FLAG "")
foreach(flag -fuse-ld=lld -fuse-ld=gold)
  check_linker_flag(CXX ${flag} THX_HAS_LINKER_${flag})
  if(THX_HAS_LINKER_${flag})
    set(THX_LINKER_FLAG ${flag})
    break()
  endif()
endforeach()

# The hosts of the precompiled headers: each compiles one header set once, with the
# same options as every target that reuses it (g++ ignores a header built with
# other options; the -Winvalid-pch that CMake adds says so in the build log).
function(thx_pch_host name)
  cmake_parse_arguments(A "" "" "HEADERS;DEPS" ${ARGN})
  set(stub ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "")
  endif()
  add_library(${name} STATIC ${stub})
  thx_common_options(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_precompile_headers(${name} PRIVATE ${A_HEADERS})
  set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTORCC OFF UNITY_BUILD OFF)
endfunction()

if(THALASSIX_PCH)
  thx_pch_host(thx_pch HEADERS ${THX_PCH_HEADERS}
    DEPS Qt6::Core nlohmann_json::nlohmann_json)
  thx_pch_host(thx_pch_ui HEADERS ${THX_PCH_HEADERS} ${THX_PCH_UI_HEADERS}
    DEPS Qt6::Widgets nlohmann_json::nlohmann_json)
  if(THALASSIX_TESTS)
    thx_pch_host(thx_pch_tests HEADERS ${THX_PCH_HEADERS} ${THX_PCH_TEST_HEADERS}
      DEPS Qt6::Core nlohmann_json::nlohmann_json GTest::gtest)
    thx_pch_host(thx_pch_ui_tests HEADERS ${THX_PCH_HEADERS} ${THX_PCH_UI_HEADERS} ${THX_PCH_TEST_HEADERS}
      DEPS Qt6::Widgets nlohmann_json::nlohmann_json GTest::gtest)
  endif()
endif()

# thx_use_pch(<target> <host>): the target reuses the host's precompiled header.
function(thx_use_pch target host)
  if(THALASSIX_PCH)
    target_precompile_headers(${target} REUSE_FROM ${host})
  endif()
endfunction()

# Unity builds (THALASSIX_UNITY, on by default) put several .cpp files of one target into
# one translation unit. Every file pays a fixed cost before its first line of its own:
# the templates its headers use inline (Qt, nlohmann::json, GoogleTest) are instantiated
# and compiled again in each one, precompiled header or not; a batch pays it once
# (7-10 s of processor time under the sanitizers), so batches are large: on two cores the
# build is bound by the processor time of all batches, not by the longest one.
# Two files of one library that define the same name in an anonymous namespace (or the
# same static function) then collide with "redefinition of ..." in a unity_N_cxx.cxx
# file. The fix is a distinct name, or, for a test file, a namespace of its own around
# its helpers and tests; a file that cannot be merged opts out in its folder's CMakeLists.txt:
#   set_source_files_properties(src/x/y.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
function(thx_unity target)
  if(THALASSIX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
endfunction()

# thx_library(NAME <target> DIRS <dir>... [RECURSE] [EXCLUDE <regex>] [DEPS <target>...] [UI])
# Every .cpp under the folders is part of the library; new files need no edit here.
# UI: the library makes widgets, and reuses the precompiled header with the widget headers.
# (An older PCH <header>... argument is still taken: naming QtWidgets there means UI.)
function(thx_library)
  cmake_parse_arguments(A "RECURSE;UI" "NAME;EXCLUDE" "DIRS;DEPS;PCH" ${ARGN})
  if(A_PCH MATCHES "QtWidgets")
    set(A_UI ON)
  endif()
  set(sources)
  foreach(d ${A_DIRS})
    if(A_RECURSE)
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.h ${d}/*.qrc)
    else()
      file(GLOB found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.h ${d}/*.qrc)
    endif()
    list(APPEND sources ${found})
  endforeach()
  if(A_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  list(FILTER sources INCLUDE REGEX ".")
  set(cpp ${sources})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  if(NOT cpp)
    # A folder that has no code yet still makes a library, so callers can link it.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_empty.cpp)
    file(WRITE ${stub} "")
    list(APPEND sources ${stub})
  endif()
  add_library(${A_NAME} STATIC ${sources})
  thx_common_options(${A_NAME})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  if(A_UI)
    thx_use_pch(${A_NAME} thx_pch_ui)
  else()
    thx_use_pch(${A_NAME} thx_pch)
  endif()
  thx_unity(${A_NAME})
endfunction()

# thx_tests(NAME <target> DIRS <dir>... DEPS <target>... [ENV <k=v>...] [SLOW <suite>...] [UI])
# UI (implied by a dependency on thalassix_ui): reuses the header with the widget headers.
# SLOW: suites that take far longer than the rest ("*": every suite of the program). CTest starts
# them first, so that on a fresh build (no timings of earlier runs yet) they run beside the short
# ones instead of alone at the end.
function(thx_tests)
  if(NOT THALASSIX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "UI" "NAME" "DIRS;DEPS;ENV;SLOW" ${ARGN})
  if("thalassix_ui" IN_LIST A_DEPS)
    set(A_UI ON)
  endif()
  set(sources)
  foreach(d ${A_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.h)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${A_NAME} ${sources})
  thx_common_options(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock Qt6::Test)
  if(A_UI)
    thx_use_pch(${A_NAME} thx_pch_ui_tests)
  else()
    thx_use_pch(${A_NAME} thx_pch_tests)
  endif()
  thx_unity(${A_NAME})
  target_compile_definitions(${A_NAME} PRIVATE THX_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/../shared/data")
  # The time-outs only stop a hung program; a test's own waits are bounded. Under the
  # sanitizers on a loaded 2-core machine the biggest backup tests take minutes, so
  # these leave room for that rather than failing slow but sound work.
  # CTest runs one process per test suite (cmake/thx_discover_suites.cmake). A program's
  # own ENV entries go one by one through ENVIRONMENT_MODIFICATION ("NAME=set:VALUE"), so
  # that no entry after the first is lost in a list.
  # The leak checker is on for every program, with the exceptions for third-party caches.
  set(mods "LSAN_OPTIONS=set:suppressions=${PROJECT_SOURCE_DIR}/cmake/leak_suppressions.txt")
  foreach(entry IN LISTS A_ENV)
    string(REGEX REPLACE "^([^=]+)=(.*)$" "\\1=set:\\2" entry "${entry}")
    list(APPEND mods "${entry}")
  endforeach()
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_suites.cmake)
  set(config ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_suites_config.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_include.cmake)
  file(GENERATE OUTPUT ${config} CONTENT
"set(EXE [==[$<TARGET_FILE:${A_NAME}>]==])
set(NAME [==[${A_NAME}]==])
set(OUT [==[${suites}]==])
set(TIMEOUT 900)
set(DISCOVERY_TIMEOUT 300)
set(ENV_MODS [==[${mods}]==])
set(SLOW [==[${A_SLOW}]==])
")
  add_custom_command(TARGET ${A_NAME} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D CONFIG=${config} -P ${PROJECT_SOURCE_DIR}/cmake/thx_discover_suites.cmake
    BYPRODUCTS ${suites} VERBATIM)
  file(WRITE ${include_file}
"if(EXISTS [==[${suites}]==])
  include([==[${suites}]==])
else()
  add_test(${A_NAME}_NOT_BUILT ${A_NAME}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# thx_fuzz_harness(<name> <library>): the libFuzzer program fuzz/<name>_fuzz.cpp, built with clang by scripts/fuzz.
function(thx_fuzz_harness name library)
  add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}_fuzz.cpp)
  thx_common_options(fuzz_${name})
  target_link_libraries(fuzz_${name} PRIVATE ${library})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
