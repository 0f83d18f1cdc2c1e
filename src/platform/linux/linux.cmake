# The Linux platform layer (minimal form: the process facility and the tray). Every .cpp of this
# folder joins korvane_linux.
pkg_check_modules(KORVANE_LINUX_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 gio-2.0 x11)

file(GLOB KORVANE_LINUX_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(korvane_linux STATIC ${KORVANE_LINUX_SOURCES})
target_link_libraries(korvane_linux PUBLIC korvane_core PkgConfig::KORVANE_LINUX_DEPS)
