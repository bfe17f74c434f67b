# kivaro_package(name SOURCES ... DEPS ... TESTS ... TEST_DEPS ...)
# A static library kivaro::<name>, plus the test binary <name>_test when TESTS is given.
function(kivaro_package name)
  cmake_parse_arguments(PKG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(kivaro_${name} STATIC ${PKG_SOURCES})
  add_library(kivaro::${name} ALIAS kivaro_${name})
  target_include_directories(kivaro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kivaro_${name} PUBLIC ${PKG_DEPS})
  if(PKG_TESTS)
    add_executable(${name}_test ${PKG_TESTS})
    target_link_libraries(${name}_test PRIVATE kivaro_${name} ${PKG_TEST_DEPS} GTest::gtest_main)
    # One ctest entry per binary: the binary's tests share its private database and Redis,
    # so binaries may run side by side without seeing each other's rows or keys.
    add_test(NAME ${name}_test COMMAND ${name}_test)
    set_tests_properties(${name}_test PROPERTIES TIMEOUT 600)
  endif()
endfunction()
