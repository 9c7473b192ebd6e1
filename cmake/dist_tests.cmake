# Tests of what is installed and packaged, run by ctest on this build: an
# install into a temporary DESTDIR, the Debian package, the icon files.
# scripts/test.sh runs the first two on a build without tests as well.
set(MIRROVEL_DIST_TEST_ARGS ${CMAKE_BINARY_DIR} ${PROJECT_VERSION} $<IF:$<BOOL:${MIRROVEL_TEST_HOOKS}>,hooks,nohooks>)
add_test(NAME dist.install COMMAND ${CMAKE_SOURCE_DIR}/tests/dist/install_test.sh ${MIRROVEL_DIST_TEST_ARGS})
add_test(NAME dist.package COMMAND ${CMAKE_SOURCE_DIR}/tests/dist/package_test.sh ${MIRROVEL_DIST_TEST_ARGS})
add_test(NAME dist.icons COMMAND ${CMAKE_SOURCE_DIR}/tests/dist/icons_test.sh ${CMAKE_BINARY_DIR})
# Exit code 77: a tool the test needs is missing (scripts/setup.sh test).
set_tests_properties(dist.install dist.package dist.icons PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
add_dependencies(mirrovel_tests mirrovel_icon_rgba)
