# Libraries, programs and test suites gather their sources by folder, so adding a file needs no CMake edit.
# Platform files ending in _win.cpp build only on Windows, _posix.cpp only elsewhere.
function(quillmere_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER found EXCLUDE REGEX "_test\\.cpp$")
  if(WIN32)
    list(FILTER found EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER found EXCLUDE REGEX "_win\\.cpp$")
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# quillmere_library(name [DEPS target…]): a static library of every source below src/, which is also
# its include root.
function(quillmere_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  quillmere_sources(sources ${CMAKE_CURRENT_SOURCE_DIR}/src)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quillmere_test_suite(name [DEPS target…] [PROPERTIES …]): one GoogleTest program of every *_test.cpp
# in the current folder, each test its own CTest entry. Tests ending in _win_test.cpp build only on
# Windows, _posix_test.cpp only elsewhere.
function(quillmere_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix_test\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win_test\\.cpp$")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  # Test programs speak to loopback peers only.
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${ARG_DEPS} builtin_loopback)
  target_compile_definitions(${name} PRIVATE
    QUILLMERE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    QUILLMERE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    QUILLMERE_PEERS_DIR="${QUILLMERE_PEERS_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()
