# zlv_add_tests(NAME <exe> [SOURCES ...] LIBS <libs...>)
# Builds one GoogleTest program from the folder's tests/*.cpp (or the given sources) and registers
# every test case with ctest. The working directory is the build tree; ZLV_SOURCE_DIR and
# ZLV_BINARY_DIR are passed to the tests as compile definitions for fixtures.
function(zlv_add_tests)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ZLV_TESTS)
    return()
  endif()
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${T_NAME} PRIVATE
    ZLV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZLV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 900)
endfunction()

# zlv_library(<name> [STATIC|SHARED] SOURCES_GLOB...) is plain add_library with globbed sources
# from the folder (top level only; tests/ and tools are excluded by not being globbed).
function(zlv_glob_sources out)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()
