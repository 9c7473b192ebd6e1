# Tests of the project's own scripts, run by ctest: the include check of
# scripts/check-layers.sh on small fake source trees.
add_test(NAME scripts.check_layers COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/check_layers_test.sh)
set_tests_properties(scripts.check_layers PROPERTIES TIMEOUT 60)
