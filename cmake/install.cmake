# Install rules: `cmake --install build/release --prefix DIR` lays out the program in
# ${KORVANE_INSTALL_APPDIR} (with what tools/substitute-client puts beside it), a link to it in
# bin/, its desktop entry and its icons in the hicolor theme.
if(NOT TARGET korvane-desktop)
  return()
endif()

# The names the entry shows come from the program's own identity.
set(_identity_file ${PROJECT_SOURCE_DIR}/src/context/identity.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_identity_file})
file(READ ${_identity_file} _identity)
foreach(_item product_name app_id package_name package_description)
  if(NOT _identity MATCHES "${_item} =[ \n]*\"([^\"]*)\"")
    message(FATAL_ERROR "${_identity_file} holds no ${_item}")
  endif()
  string(TOUPPER "KORVANE_${_item}" _var)
  set(${_var} "${CMAKE_MATCH_1}")
endforeach()
if(NOT KORVANE_PACKAGE_NAME STREQUAL "korvane-desktop")
  message(FATAL_ERROR "the executable is korvane-desktop, the package ${KORVANE_PACKAGE_NAME}")
endif()
# GTK names the windows' X class after the program: its name with the first letter upper-cased.
string(SUBSTRING ${KORVANE_PACKAGE_NAME} 0 1 _first)
string(SUBSTRING ${KORVANE_PACKAGE_NAME} 1 -1 _rest)
string(TOUPPER ${_first} _first)
set(KORVANE_WM_CLASS "${_first}${_rest}")

# The program finds its folder through /proc/self/exe, which follows the link in bin/.
install(TARGETS korvane-desktop RUNTIME DESTINATION ${KORVANE_INSTALL_APPDIR})
file(RELATIVE_PATH _link_target ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${KORVANE_INSTALL_APPDIR}/${KORVANE_PACKAGE_NAME})
set(_link ${PROJECT_BINARY_DIR}/install/bin/${KORVANE_PACKAGE_NAME})
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/install/bin)
file(CREATE_LINK ${_link_target} ${_link} SYMBOLIC)
install(PROGRAMS ${_link} DESTINATION ${CMAKE_INSTALL_BINDIR})

# The entry names the installed program by its full path, which is known only when installing:
# Exec stays a placeholder here and desktop-entry.cmake fills it in.
set(KORVANE_DESKTOP_EXEC "@KORVANE_DESKTOP_EXEC@")
set(_entry ${PROJECT_BINARY_DIR}/install/${KORVANE_APP_ID}.desktop.in)
configure_file(${CMAKE_CURRENT_LIST_DIR}/desktop-entry.in ${_entry} @ONLY)
install(CODE "set(KORVANE_ENTRY_TEMPLATE \"${_entry}\")
  set(KORVANE_PROGRAM_BELOW_PREFIX \"${CMAKE_INSTALL_BINDIR}/${KORVANE_PACKAGE_NAME}\")
  set(KORVANE_APPLICATIONS_DIR \"${CMAKE_INSTALL_DATADIR}/applications\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/desktop-entry.cmake)

# The application icon at each size it is drawn at, under the name the tray and the sound
# streams give.
foreach(_icon 32x32.png 128x128.png icon.png)
  set(_file ${PROJECT_SOURCE_DIR}/icons/${_icon})
  file(READ ${_file} _header LIMIT 24 HEX)
  if(NOT _header MATCHES "^89504e470d0a1a0a0000000d49484452(........)(........)$")
    message(FATAL_ERROR "${_file} is not a PNG picture")
  endif()
  math(EXPR _width "0x${CMAKE_MATCH_1}")
  math(EXPR _height "0x${CMAKE_MATCH_2}")
  if(NOT _width EQUAL _height)
    message(FATAL_ERROR "${_file} is ${_width}x${_height}, not square")
  endif()
  install(FILES ${_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_width}x${_width}/apps
          RENAME ${KORVANE_PACKAGE_NAME}.png)
endforeach()
