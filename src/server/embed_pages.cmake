# cmake -DOUT=<file.cpp> -DSRC=<dir> -DNAMES=<a;b> -DPAGES_DIR=<dir> -P embed_pages.cmake
# Writes a C++ source holding each page as a byte array, so the pages ship inside the program
# and an edit of a page rebuilds it.
#
# A page line of the form "// @include <file>" (leading blanks allowed, never the first line) is replaced by that file
# of SRC, indented like the marker. The pages share their browser code this way and still ship
# as single documents with one script each. The assembled pages are also written to PAGES_DIR,
# which is what the program serves, byte for byte, apart from the nonce.
set(body "// Generated from ${SRC} at build time; edit the pages, not this file.\n")
string(APPEND body "#include \"server/web.hpp\"\n\nnamespace kivaro::server::web {\nnamespace {\n")
set(table "")
set(i 0)
file(MAKE_DIRECTORY "${PAGES_DIR}")
foreach(name IN LISTS NAMES)
  file(READ "${SRC}/${name}" page)
  set(assembled "")
  # Walk the marker lines one at a time; text between them is copied unchanged.
  while(page MATCHES "\n([ ]*)// @include ([A-Za-z0-9_.-]+)\n")
    set(indent "${CMAKE_MATCH_1}")
    set(include "${CMAKE_MATCH_2}")
    set(marker "\n${indent}// @include ${include}\n")
    string(FIND "${page}" "${marker}" at)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${page}" 0 ${at} before)
    string(SUBSTRING "${marker}" 1 -1 marker)
    string(LENGTH "${marker}" markerlen)
    math(EXPR rest "${at} + ${markerlen}")
    string(SUBSTRING "${page}" ${rest} -1 page)
    if(NOT EXISTS "${SRC}/${include}")
      message(FATAL_ERROR "${name} includes ${include}, which is not in ${SRC}")
    endif()
    file(READ "${SRC}/${include}" shared)
    # A closing script tag inside the shared code would end the page's script early.
    string(TOLOWER "${shared}" lower)
    string(FIND "${lower}" "</script" closing)
    if(NOT closing EQUAL -1)
      message(FATAL_ERROR "${include} must not contain a closing script tag")
    endif()
    # Indent every non-empty line like the marker.
    string(REGEX REPLACE "\n([^\n])" "\n${indent}\\1" shared "${shared}")
    string(APPEND assembled "${before}${indent}${shared}")
  endwhile()
  string(APPEND assembled "${page}")
  file(WRITE "${PAGES_DIR}/${name}.tmp" "${assembled}")
  file(COPY_FILE "${PAGES_DIR}/${name}.tmp" "${PAGES_DIR}/${name}" ONLY_IF_DIFFERENT)
  file(REMOVE "${PAGES_DIR}/${name}.tmp")

  file(READ "${PAGES_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "constexpr char page${i}[] = {${bytes}'\\0'};\n")
  string(APPEND table "  if (name == \"${name}\") return std::string_view(page${i}, ${len});\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstd::optional<std::string_view> File(std::string_view name) {\n")
string(APPEND body "${table}  return std::nullopt;\n}\n\n}  // namespace kivaro::server::web\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
