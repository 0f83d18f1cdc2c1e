# Each tests/integration/*_itest.cpp is an executable of its own, run inside the virtual desktop
# (Xvfb, a private session bus, a notification server) that with-desktop.sh provides. Its CTest
# label comes from a line "// ctest-label: LABEL" in the file (default "integration"):
#   integration  real processes, pipes and services, no desktop facility; also under the
#                sanitizers;
#   platform     the platform layer against the desktop (X11, the tray, notifications), no
#                browser engine; also under the sanitizers;
#   gui          a browser engine (the shell or the whole program); the normal build only, one
#                at a time.
# A label line "// ctest-label: platform serial" runs that test alone too, for a test whose
# timing a busy machine upsets.
# A file with the line "// ctest-needs: test-hooks" reaches its peers through the test hooks
# (KORVANE_TEST_HOOKS): a build without them leaves it out.
file(GLOB KORVANE_INTEGRATION_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_itest.cpp)
foreach(_src IN LISTS KORVANE_INTEGRATION_TESTS)
  get_filename_component(_name ${_src} NAME_WE)
  file(STRINGS ${_src} _needs_hooks REGEX "^// ctest-needs: test-hooks$")
  if(_needs_hooks AND NOT KORVANE_TEST_HOOKS)
    continue()
  endif()
  file(STRINGS ${_src} _label_line REGEX "^// ctest-label: [a-z]+")
  set(_label integration)
  set(_serial FALSE)
  if(_label_line)
    string(REGEX REPLACE "^// ctest-label: ([a-z]+).*" "\\1" _label "${_label_line}")
    if(_label_line MATCHES " serial$")
      set(_serial TRUE)
    endif()
  endif()
  if(NOT _label MATCHES "^(integration|platform|gui)$")
    message(FATAL_ERROR "${_src}: unknown test label ${_label}")
  endif()
  add_executable(${_name} ${_src})
  target_include_directories(${_name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR}
                             ${PROJECT_SOURCE_DIR}/tools)
  target_link_libraries(${_name} PRIVATE korvane_wiring korvane_fake korvane_core GTest::gtest GTest::gmock
                        GTest::gtest_main)
  if(TARGET korvane_linux)
    target_link_libraries(${_name} PRIVATE korvane_linux)
  endif()
  target_compile_definitions(${_name} PRIVATE KORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             KORVANE_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${_name} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/with-desktop.sh $<TARGET_FILE:${_name}>)
  set_tests_properties(${_name} PROPERTIES LABELS ${_label} TIMEOUT 300)
  if(_label STREQUAL "gui" OR _serial)
    # Each gui test starts a browser engine with its web processes; side by side they starve
    # each other.
    set_tests_properties(${_name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()

# The program that x11_exit_release_itest ends in the ways a program ends without its destructors.
if(TARGET korvane_linux AND TARGET x11_exit_release_itest)
  add_executable(x11_exit_helper ${CMAKE_CURRENT_LIST_DIR}/helpers/x11_exit_helper.cpp)
  target_link_libraries(x11_exit_helper PRIVATE korvane_linux)
  add_dependencies(x11_exit_release_itest x11_exit_helper)
endif()
