# Each tests/integration/*_itest.cpp is an executable of its own. Its CTest label comes from a
# line "// ctest-label: gui" in the file (default "integration"): gui tests need the virtual
# desktop (Xvfb, a private session bus, a notification server) that with-desktop.sh provides and
# run in the normal build only; integration tests also run under the sanitizers.
file(GLOB KORVANE_INTEGRATION_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_itest.cpp)
foreach(_src IN LISTS KORVANE_INTEGRATION_TESTS)
  get_filename_component(_name ${_src} NAME_WE)
  file(STRINGS ${_src} _label_line REGEX "^// ctest-label: [a-z]+")
  set(_label integration)
  if(_label_line)
    string(REGEX REPLACE "^// ctest-label: ([a-z]+).*" "\\1" _label "${_label_line}")
  endif()
  add_executable(${_name} ${_src})
  target_include_directories(${_name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${_name} PRIVATE korvane_core GTest::gtest GTest::gmock GTest::gtest_main)
  foreach(_lib korvane_wiring korvane_fake korvane_linux)
    if(TARGET ${_lib})
      target_link_libraries(${_name} PRIVATE ${_lib})
    endif()
  endforeach()
  target_compile_definitions(${_name} PRIVATE KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             KORVANE_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${_name} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/with-desktop.sh $<TARGET_FILE:${_name}>)
  set_tests_properties(${_name} PROPERTIES LABELS ${_label} TIMEOUT 300)
  if(_label STREQUAL "gui")
    # Each starts a browser engine with its web processes; side by side they starve each other.
    set_tests_properties(${_name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()

# The program that x11_exit_release_itest ends in the ways a program ends without its destructors.
if(TARGET korvane_linux AND TARGET x11_exit_release_itest)
  add_executable(x11_exit_helper ${CMAKE_CURRENT_LIST_DIR}/helpers/x11_exit_helper.cpp)
  target_link_libraries(x11_exit_helper PRIVATE korvane_linux)
  add_dependencies(x11_exit_release_itest x11_exit_helper)
endif()
