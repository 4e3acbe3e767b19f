# Shared build rules: every area is one static library `qvt_<area>` with the same warnings.

# gcc 12 reports "may be used uninitialized" inside std::variant, std::optional and std::string
# moves that are sound (at -O1 and under the sanitizers alike); -Wuninitialized still catches
# the definite cases.
set(QVT_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wimplicit-fallthrough -Wno-maybe-uninitialized)
if(QVT_WERROR)
  list(APPEND QVT_WARNINGS -Werror)
endif()

if(QVT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

function(qvt_apply_warnings target)
  target_compile_options(${target} PRIVATE ${QVT_WARNINGS})
endfunction()

# qvt_add_library(<area> SOURCES ... [DEPS ...])
# Public headers are included as "<area>/<header>.hpp" from src/.
function(qvt_add_library area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qvt_${area} STATIC ${ARG_SOURCES})
  target_include_directories(qvt_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qvt_${area} PUBLIC ${ARG_DEPS})
  qvt_apply_warnings(qvt_${area})
endfunction()

# qvt_add_gtest(<name> SOURCES ... [DEPS ...]): one GoogleTest executable, registered with CTest.
function(qvt_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} qvt_test_support GTest::gtest GTest::gtest_main)
  qvt_apply_warnings(${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QVT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
