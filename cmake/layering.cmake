# The layering check: every area under src/ may use only the areas listed before it in QVT_AREAS,
# and native/ may use them all. The link graph alone does not catch a header that includes, or
# forward-declares into, a higher area, so the sources themselves are scanned.

# qvt_add_layering_test([AREAS <area>...])
# Registers `layering` (the scan, over AREAS or else QVT_AREAS) and `layering_selftest` (the
# scanner's own tests).
function(qvt_add_layering_test)
  cmake_parse_arguments(ARG "" "" "AREAS" ${ARGN})
  if(NOT ARG_AREAS)
    set(ARG_AREAS ${QVT_AREAS})
  endif()
  add_test(NAME layering
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_layering.py
            --source-root ${PROJECT_SOURCE_DIR} --areas ${ARG_AREAS} --top native)
  add_test(NAME layering_selftest
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/tests/layering)
  # Keep the source tree free of __pycache__ folders.
  set_tests_properties(layering layering_selftest PROPERTIES ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  set_tests_properties(layering_selftest PROPERTIES TIMEOUT 120)
endfunction()
