# Checks korvane_normalize_host in script mode: cmake -DSOURCE_DIR=<tree> -P host_names_test.cmake
# Each case runs in a cmake of its own, since a refusal ends the configuration that meets it.
cmake_minimum_required(VERSION 3.25)
if(DEFINED HOST_INPUT)
  include(${SOURCE_DIR}/cmake/host-names.cmake)
  korvane_normalize_host(normal KORVANE_SERVICE_HOST "${HOST_INPUT}")
  message(NOTICE "normal=[${normal}]")
  return()
endif()

set(long_label "")
foreach(i RANGE 62)
  string(APPEND long_label "a")
endforeach()
set(long_name "${long_label}.${long_label}.${long_label}.${long_label}")  # 255 bytes

# Input, then what it becomes; REFUSED for a value that must stop the configuration.
set(cases
    "korvane.test" "korvane.test"
    "Korvane.TEST" "korvane.test"
    "AUTH.Korvane.Test." "auth.korvane.test"
    "signin-1.code-host.test" "signin-1.code-host.test"
    "xn--bcher-kva.test" "xn--bcher-kva.test"
    "${long_label}.test" "${long_label}.test"
    "${long_label}a.test" REFUSED
    "${long_name}" REFUSED
    "" REFUSED
    "." REFUSED
    "korvane.test.." REFUSED
    ".korvane.test" REFUSED
    "auth..korvane.test" REFUSED
    "korvane.test:443" REFUSED
    "korvane_test.test" REFUSED
    "bücher.test" REFUSED
    "https://korvane.test" REFUSED
    "korvane test" REFUSED
    "127.0.0.1" REFUSED
    "portal.0x7f" REFUSED
    "portal.123" REFUSED)

list(LENGTH cases count)
math(EXPR last "${count} - 1")
set(failures 0)
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET cases ${i} input)
  list(GET cases ${j} expected)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DHOST_INPUT=${input} -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\n]+" " " err "${err}")  # messages are wrapped at any width
  if(expected STREQUAL "REFUSED")
    if(rc EQUAL 0 OR NOT err MATCHES "is not a plain DNS host name")
      message(SEND_ERROR "\"${input}\" was accepted (exit ${rc}): ${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(NOT rc EQUAL 0 OR NOT err MATCHES "normal=\\[${expected}\\]")
    message(SEND_ERROR "\"${input}\" should become \"${expected}\" (exit ${rc}): ${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} host name case(s) failed")
endif()
