# One static library per source folder, its sources found by glob so that a
# new module pair needs no edit here.
function(qz_folder_library target)
  cmake_parse_arguments(QZ "" "" "LINK;PCH" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${QZ_LINK})
    return()
  endif()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${QZ_LINK})
  if(QZ_PCH)
    target_precompile_headers(${target} PRIVATE ${QZ_PCH})
  endif()
endfunction()

# Standard headers every layer uses: precompiled once per target. Never our
# own headers here, one edit would rebuild everything.
set(QZ_STD_PCH <string> <string_view> <vector> <map> <unordered_map> <memory>
    <optional> <variant> <functional> <stdexcept> <mutex> <shared_mutex>
    <chrono> <filesystem> <fmt/format.h> CACHE INTERNAL "")
set(QZ_WX_PCH ${QZ_STD_PCH} <wx/wx.h> CACHE INTERNAL "")

# Test programs compile in batches of a few files: each test file pulls in
# the same heavy templates (GoogleTest, fmt, wx), and one batch instantiates
# them once instead of once per file.
option(QZ_UNITY_TESTS "Compile test programs in batches (unity build)" ON)
set(QZ_UNITY_BATCH 6 CACHE STRING "Files per batch of a unity-built test program")

# A test executable from the *.cpp of a folder; registered with CTest.
function(qz_test_folder target)
  cmake_parse_arguments(QZ "" "MAIN" "LINK;PROPERTIES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${target} ${_srcs} ${QZ_MAIN})
  target_link_libraries(${target} PRIVATE ${QZ_LINK} GTest::gtest GTest::gmock)
  # One precompiled header per kind of test program, built with its test
  # main: the toolkit's definitions change what the standard headers say,
  # nothing else differs between the programs of a kind.
  if(QZ_MAIN MATCHES "qz_test_main_wx")
    target_precompile_headers(${target} REUSE_FROM qz_test_main_wx)
  elseif(QZ_MAIN MATCHES "qz_test_main_plain")
    target_precompile_headers(${target} REUSE_FROM qz_test_main_plain)
  else()
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> ${QZ_STD_PCH})
  endif()
  if(QZ_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QZ_UNITY_BATCH})
  endif()
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${QZ_PROPERTIES})
endfunction()
