# ThreadSanitizer build (scripts/test.sh runs it in its own folder): it builds and registers only
# the test programs marked THREADS in zlv_add_tests. It cannot be combined with the ASan build.
option(ZLV_TSAN "Build with ThreadSanitizer; only the thread tests are registered" OFF)
if(ZLV_TSAN)
  if(ZLV_SANITIZE OR ZLV_FUZZ)
    message(FATAL_ERROR "ZLV_TSAN cannot be combined with ZLV_SANITIZE or ZLV_FUZZ: use a build folder of its own")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Tests that count threads see one more: the sanitizer's own.
  add_compile_definitions(ZLV_TSAN=1)
endif()

# zlv_add_tests(NAME <exe> [THREADS] [SOURCES ...] LIBS <libs...>)
# Builds one GoogleTest program from the folder's tests/*.cpp (or the given sources) and registers
# every test case with ctest. The working directory is the build tree; ZLV_SOURCE_DIR and
# ZLV_BINARY_DIR are passed to the tests as compile definitions for fixtures.
# THREADS marks a program whose threads meet on shared state: its cases get the ctest label
# "threads" and the target "thread_tests" builds it. Only such programs are built and registered
# in a ZLV_TSAN build; keep programs that use the oneTBB pool out (Debian's oneTBB is not built
# with the sanitizer, so its workers show as races), and build fibers with
# --param=tsan-instrument-func-entry-exit=0.
function(zlv_add_tests)
  cmake_parse_arguments(T "THREADS" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ZLV_TESTS)
    return()
  endif()
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  # In the ThreadSanitizer build the other programs are still defined, so that the folders that
  # add fixtures or dependencies to them configure, but nothing builds or registers them.
  if(ZLV_TSAN AND NOT T_THREADS)
    add_executable(${T_NAME} EXCLUDE_FROM_ALL ${T_SOURCES})
  else()
    add_executable(${T_NAME} ${T_SOURCES})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${T_NAME} PRIVATE
    ZLV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZLV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(ZLV_TSAN AND NOT T_THREADS)
    return()
  endif()
  if(T_THREADS)
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 900 LABELS threads)
    if(NOT TARGET thread_tests)
      add_custom_target(thread_tests)
    endif()
    add_dependencies(thread_tests ${T_NAME})
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 900)
  endif()
endfunction()

# zlv_library(<name> [STATIC|SHARED] SOURCES_GLOB...) is plain add_library with globbed sources
# from the folder (top level only; tests/ and tools are excluded by not being globbed).
function(zlv_glob_sources out)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# zlv_add_fuzzer(NAME <name> SOURCES <src...> LIBS <libs...>)
# One libFuzzer program fuzz_<name> in <build>/fuzz/, built only with -DZLV_FUZZ=ON and part of the
# target "fuzzers". scripts/fuzz.sh runs every fuzz_* program there, with the seed files of the
# folder fuzz/<name>/ beside its source when that folder exists.
function(zlv_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT ZLV_FUZZ)
    return()
  endif()
  add_executable(fuzz_${F_NAME} ${F_SOURCES})
  target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers fuzz_${F_NAME})
endfunction()

# zlv_add_fuzzers(LIBS <libs...>): one fuzz_<name> per fuzz/<name>.cpp of the calling folder.
function(zlv_add_fuzzers)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    zlv_add_fuzzer(NAME ${name} SOURCES ${src} LIBS ${F_LIBS})
  endforeach()
endfunction()

# zlv_component(NAME <target> [LIBS <libs...>] [TEST_LIBS <libs...>])
# One folder as one static library from its top-level *.cpp (an interface library while the
# folder has no source yet), with its tests/*.cpp as the test program <name without zlv_>_tests.
# Each library of ours among LIBS (a zlv_ name) must be configured already: a missing one stops
# the configure step with a message instead of failing at link time.
function(zlv_component)
  cmake_parse_arguments(C "" "NAME" "LIBS;TEST_LIBS" ${ARGN})
  set(own_libs "")
  foreach(lib ${C_LIBS})
    if(lib MATCHES "^zlv_")
      list(APPEND own_libs ${lib})
    endif()
  endforeach()
  if(own_libs)
    zlv_require(${C_NAME} ${own_libs})
  endif()
  zlv_glob_sources(srcs)
  if(srcs)
    add_library(${C_NAME} STATIC ${srcs})
    target_include_directories(${C_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${C_NAME} PUBLIC ${C_LIBS})
  else()
    add_library(${C_NAME} INTERFACE)
    target_include_directories(${C_NAME} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${C_NAME} INTERFACE ${C_LIBS})
  endif()
  string(REGEX REPLACE "^zlv_" "" base ${C_NAME})
  zlv_add_tests(NAME ${base}_tests LIBS ${C_NAME} ${C_TEST_LIBS})
endfunction()

# zlv_add_subfolders(): add_subdirectory for every subfolder of the calling folder that has a
# CMakeLists.txt, in the order given (those not listed follow in name order).
function(zlv_add_subfolders)
  set(seen "")
  foreach(sub ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
      list(APPEND seen ${sub})
    endif()
  endforeach()
  file(GLOB subs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(sub ${subs})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${sub} AND NOT sub IN_LIST seen
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()

# zlv_require(<what> <target>...)
# Stops configuring with a message naming what is missing when <what> needs a target that is not
# defined, so that a required part of the program fails loudly instead of dropping out.
function(zlv_require what)
  foreach(t ${ARGN})
    if(NOT TARGET ${t})
      message(FATAL_ERROR "${what}: needs ${t}, which is not configured "
                          "(a folder that failed, or the folder order in CMakeLists.txt)")
    endif()
  endforeach()
endfunction()

# zlv_embed_files(<target> HEADER <include> NAMESPACE <ns> FILES <file>... [BASE <dir>]
#                 [DEPENDS <target or file>...] [GENERATED <folder for the header>])
# A static library <target> holding the bytes of the files, regenerated when one changes. A file
# may be made by another build step; name the target that makes it in DEPENDS when that target
# lives in another folder. The header, included as <include> (for example
# "pack/goldens_data.hpp"), declares per file
#     extern const zlv::common::EmbeddedFile <ident>;
# with <ident> the file's name with every character other than a letter or digit as '_', and
#     std::span<const zlv::common::EmbeddedFile> all_files();
# in the order given. A file's name is its path relative to BASE, or its own name without BASE.
function(zlv_embed_files target)
  cmake_parse_arguments(E "" "HEADER;NAMESPACE;BASE;GENERATED" "FILES;DEPENDS" ${ARGN})
  if(NOT E_HEADER OR NOT E_NAMESPACE OR NOT E_FILES)
    message(FATAL_ERROR "zlv_embed_files(${target}): HEADER, NAMESPACE and FILES are required")
  endif()
  # GENERATED: another folder for the header, so a second build of one program (the demo) can
  # carry other files under the same include name.
  set(gen ${PROJECT_BINARY_DIR}/generated)
  if(E_GENERATED)
    set(gen ${E_GENERATED})
  endif()
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.txt)
  set(entries "")
  set(decls "")
  set(paths "")
  set(idents "")
  foreach(f ${E_FILES})
    cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    if(E_BASE)
      cmake_path(ABSOLUTE_PATH E_BASE BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE base)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${base} OUTPUT_VARIABLE name)
    else()
      cmake_path(GET path FILENAME name)
    endif()
    string(MAKE_C_IDENTIFIER "${name}" ident)
    if(ident IN_LIST idents)
      message(FATAL_ERROR "zlv_embed_files(${target}): two files are named ${ident} in C++")
    endif()
    list(APPEND idents ${ident})
    string(APPEND entries "${ident}|${name}|${path}\n")
    string(APPEND decls "extern const zlv::common::EmbeddedFile ${ident};  // ${name}\n")
    list(APPEND paths ${path})
  endforeach()
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${entries}" @ONLY)
  file(CONFIGURE OUTPUT ${gen}/${E_HEADER} @ONLY CONTENT
"// Generated by zlv_embed_files (cmake/zlv.cmake); do not edit.
#pragma once

#include <span>

#include \"common/embed.hpp\"

namespace ${E_NAMESPACE} {

${decls}
// Every file above, in that order.
std::span<const zlv::common::EmbeddedFile> all_files();

}  // namespace ${E_NAMESPACE}
")
  add_custom_command(OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DHEADER=${E_HEADER} -DNAMESPACE=${E_NAMESPACE}
            -DOUT=${out_cpp} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${paths} ${E_DEPENDS} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${E_HEADER}")
  add_library(${target} STATIC ${out_cpp})
  target_include_directories(${target} PUBLIC ${gen} ${PROJECT_SOURCE_DIR})
endfunction()
