# Runs at install time (install(SCRIPT)): writes the desktop entry with the installed program's
# full path and installs it. The variables come from install.cmake.
get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(_exec "${_prefix}/${KORVANE_PROGRAM_BELOW_PREFIX}")
# One argument: quoted, with the characters the quotes keep special escaped, when it holds
# anything but plain path characters; then the entry's own escaping of a backslash.
if(NOT _exec MATCHES "^[A-Za-z0-9/._+-]+$")
  string(REPLACE "\\" "\\\\" _exec "${_exec}")
  string(REPLACE "\"" "\\\"" _exec "${_exec}")
  string(REPLACE "`" "\\`" _exec "${_exec}")
  string(REPLACE "$" "\\$" _exec "${_exec}")
  string(REPLACE "\\" "\\\\" _exec "\"${_exec}\"")
endif()
string(REPLACE "%" "%%" KORVANE_DESKTOP_EXEC "${_exec}")
string(REGEX REPLACE "\\.in$" "" _entry "${KORVANE_ENTRY_TEMPLATE}")
configure_file("${KORVANE_ENTRY_TEMPLATE}" "${_entry}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${KORVANE_APPLICATIONS_DIR}" TYPE FILE FILES "${_entry}")
