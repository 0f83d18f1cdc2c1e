# The four tray pictures (icons/tray-*.png), compiled into the core as byte arrays.
# Included from src/CMakeLists.txt; run with -P it writes the generated source itself.
set(_tray_picture_names grey green blue red)

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DICONS=<folder> -DOUT=<file> -P tray_pictures.cmake
  set(_text "// Generated from icons/tray-*.png by src/desktop/tray_pictures.cmake.\n")
  string(APPEND _text "#include \"desktop/tray_pictures.h\"\n\nnamespace korvane::desktop {\nnamespace {\n")
  foreach(_name IN LISTS _tray_picture_names)
    file(READ ${ICONS}/tray-${_name}.png _hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    string(APPEND _text "const unsigned char ${_name}_png[] = {\n${_bytes}};\n")
  endforeach()
  string(APPEND _text "}  // namespace\n\nstd::span<const unsigned char> tray_picture_png(TrayDot dot) {\n  switch (dot) {\n")
  foreach(_name IN LISTS _tray_picture_names)
    string(APPEND _text "    case TrayDot::${_name}:\n      return ${_name}_png;\n")
  endforeach()
  string(APPEND _text "  }\n  return grey_png;\n}\n\n}  // namespace korvane::desktop\n")
  file(WRITE ${OUT}.new "${_text}")
  file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUT}.new)
  return()
endif()

set(_tray_pictures_out ${CMAKE_BINARY_DIR}/generated/tray_pictures_data.cpp)
set(_tray_pictures_in)
foreach(_name IN LISTS _tray_picture_names)
  list(APPEND _tray_pictures_in ${PROJECT_SOURCE_DIR}/icons/tray-${_name}.png)
endforeach()
add_custom_command(
  OUTPUT ${_tray_pictures_out}
  COMMAND ${CMAKE_COMMAND} -DICONS=${PROJECT_SOURCE_DIR}/icons -DOUT=${_tray_pictures_out}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${_tray_pictures_in} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the tray pictures"
  VERBATIM)
list(APPEND KORVANE_GENERATED_SOURCES ${_tray_pictures_out})
