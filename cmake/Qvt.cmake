# Shared build rules: every area is one static library `qvt_<area>` with the same warnings.

# gcc 12 reports "may be used uninitialized" inside std::variant, std::optional and std::string
# moves that are sound (at -O1 and under the sanitizers alike); -Wuninitialized still catches
# the definite cases.
set(QVT_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough -Wno-maybe-uninitialized)
if(QVT_WERROR)
  list(APPEND QVT_WARNINGS -Werror)
endif()

# Every test runs with the source tree at hand for its fixtures and, under the sanitizers, with
# LeakSanitizer told which libraries' own leaks to ignore. Two properties of one value each: a
# list inside one property would not survive GoogleTest's test discovery.
set(QVT_TEST_ENV "QVT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
# The tier a build's tests belong to, a CTest label on every test it registers: `everyday` in an
# ordinary build (the README's test command), `sanitizer` in a build with QVT_SANITIZE. Tests that
# run crash sweeps carry `sweep` too (see qvt_runs_sweeps).
if(QVT_SANITIZE)
  set(QVT_TIER_LABEL sanitizer)
else()
  set(QVT_TIER_LABEL everyday)
endif()
set(QVT_LSAN_OPTIONS "suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizer/lsan.supp:print_suppressions=0")
# A test's timeout only catches a hang; a sanitized process runs its sweeps and the Python files
# three to four times slower, and on two cores the longest of them came near 900 s.
if(QVT_SANITIZE)
  set(QVT_TEST_TIMEOUT 2700)
else()
  set(QVT_TEST_TIMEOUT 900)
endif()
# AddressSanitizer instruments everything built here. UndefinedBehaviorSanitizer instruments the
# core's own code (the areas and the module), where its checks guard what users run: on test code,
# fuzz drivers and benchmarks it more than doubled their compile time and the size of every test
# binary (a record per check), which CI's time budget cannot carry. Every binary still links both
# runtimes.
# Test code keeps AddressSanitizer's checks of every heap access but leaves out the redzones
# around its own stack frames, and checks through calls into the runtime rather than inline code:
# that compiles test code about a fifth faster (measured on a test target's one batch). Header
# code that a test and the core both use is linked once, often from the test's object, so that
# copy must still check heap accesses for the core's sake; the core's own objects keep every check.
set(QVT_CORE_SANITIZE_FLAGS "")
set(QVT_TEST_SANITIZE_FLAGS "")
if(QVT_SANITIZE)
  add_compile_options(-fsanitize=address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(QVT_CORE_SANITIZE_FLAGS -fsanitize=undefined -fno-sanitize-recover=undefined)
  set(QVT_TEST_SANITIZE_FLAGS --param=asan-stack=0 -fno-sanitize-address-use-after-scope
      --param=asan-instrumentation-with-call-threshold=0)
endif()

function(qvt_apply_warnings target)
  target_compile_options(${target} PRIVATE ${QVT_WARNINGS})
endfunction()

# The core's own code: the areas' libraries and the module.
function(qvt_core_code target)
  qvt_apply_warnings(${target})
  target_compile_options(${target} PRIVATE ${QVT_CORE_SANITIZE_FLAGS})
endfunction()

# Test code is compiled without optimisation whatever the build type: it is most of what a build
# from clean compiles, -O0 compiles it in about half the time, and what it measures is the areas'
# code, which keeps the build type's flags.
function(qvt_test_code target)
  qvt_apply_warnings(${target})
  target_compile_options(${target} PRIVATE -O0 ${QVT_TEST_SANITIZE_FLAGS})
endfunction()

# The library of an area: "commands/membership" -> qvt_commands_membership.
function(qvt_area_library area out)
  string(REPLACE "/" "_" name "${area}")
  set(${out} qvt_${name} PARENT_SCOPE)
endfunction()

# qvt_add_library(<area> SOURCES ... [DEPS ...])
# Public headers are included as "<area>/<header>.hpp" from src/. An area may link only to areas
# listed before it in QVT_AREAS; anything else stops the configure step, so the order written
# in the top-level CMakeLists.txt is the one the build follows.
function(qvt_add_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  list(FIND QVT_AREAS "${area}" own_index)
  if(own_index EQUAL -1)
    message(FATAL_ERROR "area '${area}' is not listed in QVT_AREAS")
  endif()
  foreach(dep IN LISTS ARG_DEPS)
    if(NOT dep MATCHES "^qvt_")
      continue()
    endif()
    if(NOT TARGET ${dep})
      message(FATAL_ERROR "area '${area}' links ${dep}, which is not an area built before it")
    endif()
    get_target_property(dep_area ${dep} QVT_AREA)
    list(FIND QVT_AREAS "${dep_area}" dep_index)
    if(dep_index EQUAL -1 OR NOT dep_index LESS own_index)
      message(FATAL_ERROR "area '${area}' links ${dep} of area '${dep_area}', which is not below it")
    endif()
  endforeach()
  foreach(source IN LISTS ARG_SOURCES)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      message(FATAL_ERROR "area '${area}' lists ${source}, which does not exist")
    endif()
  endforeach()
  qvt_area_library(${area} lib)
  add_library(${lib} STATIC ${ARG_SOURCES})
  set_target_properties(${lib} PROPERTIES QVT_AREA "${area}")
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
  qvt_core_code(${lib})
endfunction()

# Whether a test binary runs crash or fault sweeps: one of its sources includes the sweep's header,
# itself or through a header beside it. Its tests then carry the label `sweep`, which the every-call
# tier selects (`QVT_SWEEP=every ctest -L sweep`), so a new sweep joins that tier without a list to
# keep.
function(qvt_runs_sweeps out)
  set(found FALSE)
  foreach(source IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    file(STRINGS ${source} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" header "${line}")
      if(header STREQUAL "support/fault_sweep.hpp")
        set(found TRUE)
      else()
        get_filename_component(dir ${source} DIRECTORY)
        if(EXISTS ${dir}/${header} AND NOT IS_DIRECTORY ${dir}/${header})
          file(STRINGS ${dir}/${header} nested REGEX "^#include \"support/fault_sweep.hpp\"")
          if(nested)
            set(found TRUE)
          endif()
        endif()
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# qvt_add_gtest(<name> SOURCES ... [DEPS ...] [LIBGIT2] [SHARDS <n>]): one GoogleTest executable,
# registered with CTest. LIBGIT2: the binary uses libgit2 in-process, which must not see the
# machine's Git configuration; a global test environment isolates it before the first test.
# SHARDS: under the sanitizers, where a binary is one CTest test, the binary is registered as n
# tests that each run every n-th case (GoogleTest's sharding), so that a binary of long sweep
# parts spreads over the cores as the ordinary build's one test per case does.
# CASES: under the sanitizers too, every case is a CTest test of its own, as in the ordinary build.
# For a binary of few cases that run for minutes: GoogleTest's shards take every n-th case
# whatever it costs, so one shard drew several of the longest and held the suite's end (one shard
# ran twice as long as another); one test a case lets CTest start the longest first from the
# times of the last run, and a fifth of a second a process is nothing beside a sweep.
function(qvt_add_gtest name)
  cmake_parse_arguments(ARG "LIBGIT2;CASES" "SHARDS" "SOURCES;DEPS" ${ARGN})
  foreach(source IN LISTS ARG_SOURCES)
    if(NOT IS_ABSOLUTE ${source} AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      message(FATAL_ERROR "test ${name} lists ${source}, which does not exist")
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qvt_test_support GTest::gtest GTest::gtest_main)
  if(ARG_LIBGIT2)
    target_link_libraries(${name} PRIVATE qvt_test_libgit2_env)
  endif()
  qvt_test_code(${name})
  target_precompile_headers(${name} REUSE_FROM qvt_test_support)
  qvt_runs_sweeps(sweeps ${ARG_SOURCES})
  set(labels "")
  if(sweeps)
    set(labels LABELS sweep)
  endif()
  if(QVT_SANITIZE AND ARG_CASES)
    include(GoogleTest)
    # Started before the short tests, as the shards below are.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "${QVT_TEST_ENV}" ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:${QVT_LSAN_OPTIONS}"
                 TIMEOUT ${QVT_TEST_TIMEOUT} COST 1000 ${labels})
  elseif(QVT_SANITIZE)
    # A sanitized process pays a fifth of a second to start and to check for leaks at exit, which
    # over a thousand cases is most of the run: here a binary is one test, its cases in one process.
    if(ARG_SHARDS AND ARG_SHARDS GREATER 1)
      math(EXPR last "${ARG_SHARDS} - 1")
      foreach(index RANGE ${last})
        add_test(NAME ${name}_shard${index} COMMAND ${name})
        # The shards of a sweep binary are the longest tests of this suite: started first, they do
        # not leave one of a few cores busy alone at the end.
        set_tests_properties(${name}_shard${index} PROPERTIES TIMEOUT ${QVT_TEST_TIMEOUT} COST 1000
          ${labels} ENVIRONMENT "${QVT_TEST_ENV};LSAN_OPTIONS=${QVT_LSAN_OPTIONS};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
      endforeach()
    else()
      add_test(NAME ${name} COMMAND ${name})
      set_tests_properties(${name} PROPERTIES TIMEOUT ${QVT_TEST_TIMEOUT} ${labels}
        ENVIRONMENT "${QVT_TEST_ENV};LSAN_OPTIONS=${QVT_LSAN_OPTIONS}")
    endif()
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${QVT_TEST_ENV}"
      ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:${QVT_LSAN_OPTIONS}" ${labels})
  endif()
endfunction()
