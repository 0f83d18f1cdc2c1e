# The Linux platform layer (minimal form: the process facility only).
file(GLOB KORVANE_LINUX_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(korvane_linux STATIC ${KORVANE_LINUX_SOURCES})
target_link_libraries(korvane_linux PUBLIC korvane_core)
