# The asset table: every page of ui/ packed by korvane-pack-assets into a generated source of the
# core, with the default window icon.
file(GLOB KORVANE_UI_PAGES LIST_DIRECTORIES false CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
list(FILTER KORVANE_UI_PAGES EXCLUDE REGEX "/\\.[^/]*$")  # editor and VCS dotfiles are no pages
list(SORT KORVANE_UI_PAGES)
set(KORVANE_DEFAULT_ICON ${PROJECT_SOURCE_DIR}/icons/128x128.png)
set(_korvane_assets_out ${CMAKE_BINARY_DIR}/generated/assets_table.cpp)
add_custom_command(
  OUTPUT ${_korvane_assets_out}
  COMMAND korvane-pack-assets --out ${_korvane_assets_out} --icon ${KORVANE_DEFAULT_ICON} ${KORVANE_UI_PAGES}
  DEPENDS korvane-pack-assets ${KORVANE_DEFAULT_ICON} ${KORVANE_UI_PAGES}
  COMMENT "Packing the embedded pages"
  VERBATIM)
list(APPEND KORVANE_GENERATED_SOURCES ${_korvane_assets_out})
