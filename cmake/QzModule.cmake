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

# A test executable from the *.cpp of a folder; registered with CTest.
function(qz_test_folder target)
  cmake_parse_arguments(QZ "" "MAIN" "LINK;PROPERTIES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${target} ${_srcs} ${QZ_MAIN})
  target_link_libraries(${target} PRIVATE ${QZ_LINK} GTest::gtest GTest::gmock)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> ${QZ_STD_PCH})
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${QZ_PROPERTIES})
endfunction()
