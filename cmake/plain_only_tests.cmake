# tavik_discover_split_tests(TARGET FILTER)
# Discovers the GoogleTest program TARGET's tests in two lists: those the
# gtest FILTER matches, labelled plain_only (they map fake physical memory
# where a sanitizer keeps its shadow or heap, so they run in the plain build
# only), as TARGET_plain_only; the rest, labelled unit, as TARGET_anywhere.
# Test names carry the case names the tests give their parameters.
function(tavik_discover_split_tests target filter)
  gtest_discover_tests(${target} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 TEST_FILTER "-${filter}"
    TEST_LIST ${target}_anywhere PROPERTIES LABELS unit)
  gtest_discover_tests(${target} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
    TEST_LIST ${target}_plain_only PROPERTIES LABELS plain_only)
endfunction()
