# The real Linux platform layer (GTK3, WebKitGTK 4.1, GIO, X11, PulseAudio) and the
# executable. Every .cpp in this folder joins korvane_linux, so the folder links as a whole.
pkg_check_modules(KORVANE_LINUX_DEPS REQUIRED IMPORTED_TARGET
  gtk+-3.0
  gdk-x11-3.0
  webkit2gtk-4.1
  javascriptcoregtk-4.1
  libsoup-3.0
  gio-unix-2.0
  x11
  xext
  xrandr
  xfixes
  xdamage
  xtst
  xscrnsaver
  xi
  libpulse)

file(GLOB KORVANE_LINUX_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(korvane_linux STATIC ${KORVANE_LINUX_SOURCES})
# The capture's copy of each picture is one of the session's per-pixel loops.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/x11_screen.cpp PROPERTIES COMPILE_OPTIONS
                            "${KORVANE_PIXEL_LOOP_OPTIONS}")
target_link_libraries(korvane_linux PUBLIC korvane_core PkgConfig::KORVANE_LINUX_DEPS)

add_executable(korvane-desktop ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(korvane-desktop PRIVATE korvane_wiring korvane_linux)
# Runs out of the build folder: the resource folder is the executable's folder.
set_target_properties(korvane-desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
# The program is never built without the client it starts laid out beside it.
add_dependencies(korvane-desktop korvane-runtime-files)
