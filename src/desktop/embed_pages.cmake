# Writes the resource bundle of the pages at build time, from whatever the pages folder holds
# now: a new or renamed asset needs no CMake edit. Runs on every build and touches its outputs
# only when an input changed, so an unchanged tree rebuilds nothing.
#
#   PAGES_DIR          the built pages (empty: use PLACEHOLDER_DIR)
#   PLACEHOLDER_DIR    the stand-in pages of the desktop program
#   PAGES_SOURCE_DIR   pages/ in the source tree (its public/assets/icon.png is the icon)
#   FALLBACK_ICON      the icon when the pages have none
#   OUT_DIR            where velmora_resources.c and icon/net.orbenic.news.png go
#   GLIB_COMPILE_RESOURCES

cmake_minimum_required(VERSION 3.25)

if(PAGES_DIR)
  if(NOT EXISTS "${PAGES_DIR}/index.html")
    message(FATAL_ERROR "embed_pages: ${PAGES_DIR} has no index.html; did the pages build run?")
  endif()
  set(source_dir "${PAGES_DIR}")
else()
  set(source_dir "${PLACEHOLDER_DIR}")
endif()

# The icon: the pages' own, else the fallback.
set(icon "")
if(PAGES_DIR)
  file(GLOB built_icons "${PAGES_DIR}/assets/icon.png" "${PAGES_DIR}/assets/icon-*.png")
  if(built_icons)
    list(GET built_icons 0 icon)
  endif()
endif()
if(NOT icon AND EXISTS "${PAGES_SOURCE_DIR}/public/assets/icon.png")
  set(icon "${PAGES_SOURCE_DIR}/public/assets/icon.png")
endif()
if(NOT icon)
  set(icon "${FALLBACK_ICON}")
endif()

file(GLOB_RECURSE files RELATIVE "${source_dir}" "${source_dir}/*")
list(FILTER files EXCLUDE REGEX "(^|/)\\.")  # editor and OS droppings
list(SORT files)

# Everything the bundle is made of, by content: unchanged inputs leave the outputs alone.
set(stamp "${source_dir}\n${icon} ")
file(SHA256 "${icon}" digest)
string(APPEND stamp "${digest}\n")
foreach(f IN LISTS files)
  file(SHA256 "${source_dir}/${f}" digest)
  string(APPEND stamp "${f} ${digest}\n")
endforeach()
set(stamp_file "${OUT_DIR}/embedded.stamp")
set(source_file "${OUT_DIR}/velmora_resources.c")
set(icon_copy "${OUT_DIR}/icon/net.orbenic.news.png")
if(EXISTS "${stamp_file}" AND EXISTS "${source_file}" AND EXISTS "${icon_copy}")
  file(READ "${stamp_file}" previous)
  if(previous STREQUAL stamp)
    return()
  endif()
endif()

file(MAKE_DIRECTORY "${OUT_DIR}/icon")
file(COPY_FILE "${icon}" "${icon_copy}" ONLY_IF_DIFFERENT)

set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"/net/orbenic/news/pages\">\n")
foreach(f IN LISTS files)
  string(REPLACE "&" "&amp;" name "${f}")
  string(REPLACE "<" "&lt;" name "${name}")
  string(REPLACE ">" "&gt;" name "${name}")
  # Text is worth compressing; pictures, sounds and fonts already are.
  if(f MATCHES "\\.(html|htm|js|mjs|css|json|map|svg|txt|xml)$")
    string(APPEND xml "    <file compressed=\"true\">${name}</file>\n")
  else()
    string(APPEND xml "    <file>${name}</file>\n")
  endif()
endforeach()
string(APPEND xml "  </gresource>\n")
string(APPEND xml "  <gresource prefix=\"/net/orbenic/news\">\n")
string(APPEND xml "    <file alias=\"icon.png\">icon/net.orbenic.news.png</file>\n")
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE "${OUT_DIR}/velmora.gresource.xml" "${xml}")

execute_process(
  COMMAND "${GLIB_COMPILE_RESOURCES}" --generate-source "--target=${source_file}.tmp"
          "--sourcedir=${source_dir}" "--sourcedir=${OUT_DIR}" "${OUT_DIR}/velmora.gresource.xml"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "embed_pages: glib-compile-resources failed (${result})")
endif()
file(COPY_FILE "${source_file}.tmp" "${source_file}" ONLY_IF_DIFFERENT)
file(REMOVE "${source_file}.tmp")
file(WRITE "${stamp_file}" "${stamp}")
list(LENGTH files count)
message(STATUS "Embedded ${count} page files from ${source_dir}")
