# Every module folder under src/ is one static library of the same name; its
# sources are all .cpp files in the folder, so adding a file needs no edit here.
function(reporter_module name)
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER _sources EXCLUDE REGEX "/main\\.cpp$")
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# One GoogleTest program per module: tests/unit/<module>/*_test.cpp.
function(reporter_unit_tests module)
  set(_dir "${CMAKE_CURRENT_SOURCE_DIR}/${module}")
  file(GLOB _tests CONFIGURE_DEPENDS "${_dir}/*.cpp")
  if(NOT _tests)
    return()
  endif()
  add_executable(${module}_tests ${_tests})
  target_link_libraries(${module}_tests PRIVATE reporter_core test_support gtest_main
                        ${REPORTER_STATIC_LINK})
  add_test(NAME ${module}_tests COMMAND ${module}_tests --gtest_color=no)
  set_tests_properties(${module}_tests PROPERTIES TIMEOUT 600)
endfunction()
