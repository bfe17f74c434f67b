# cmake -DOUT=<file.cpp> -DSRC=<dir> -DNAMES=<a;b> -DPAGES_DIR=<dir> -P embed_pages.cmake
# Writes a C++ source holding each page as a byte array, so the pages ship inside the program
# and an edit of a page rebuilds it.
#
# A page line "// @include <file>" (in a script) or "/* @include <file> */" (in a style), blanks
# before it allowed, never the first line, is replaced by that file of SRC, indented like the
# marker. The pages share their browser code and their look this way and still ship as single
# documents with one style and one script each. The assembled pages are also written to
# PAGES_DIR: that is what the program serves, byte for byte, apart from the nonce.
set(name_re "[A-Za-z0-9_.-]+")
set(marker_re "\n([ ]*)(// @include (${name_re})|/\\* @include (${name_re}) \\*/)\n")

set(body "// Generated from ${SRC} at build time; edit the pages, not this file.\n")
string(APPEND body "#include \"server/web.hpp\"\n\nnamespace kivaro::server::web {\nnamespace {\n")
set(table "")
set(i 0)
file(MAKE_DIRECTORY "${PAGES_DIR}")
foreach(name IN LISTS NAMES)
  file(READ "${SRC}/${name}" page)
  set(assembled "")
  # Walk the markers in order; the text around them is copied unchanged.
  while(page MATCHES "${marker_re}")
    set(indent "${CMAKE_MATCH_1}")
    set(marker "${CMAKE_MATCH_2}")
    set(include "${CMAKE_MATCH_3}${CMAKE_MATCH_4}")
    string(FIND "${page}" "\n${indent}${marker}\n" at)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${page}" 0 ${at} before)
    string(LENGTH "${indent}${marker}\n" markerlen)
    math(EXPR rest "${at} + ${markerlen}")
    string(SUBSTRING "${page}" ${rest} -1 page)
    if(NOT EXISTS "${SRC}/${include}")
      message(FATAL_ERROR "${name} includes ${include}, which is not in ${SRC}")
    endif()
    file(READ "${SRC}/${include}" part)
    # A closing tag inside the part would end the page's script or style early.
    string(TOLOWER "${part}" lower)
    if(lower MATCHES "</(script|style)")
      message(FATAL_ERROR "${include} must not contain a closing script or style tag")
    endif()
    # Indent every non-empty line like the marker.
    string(REGEX REPLACE "\n([^\n])" "\n${indent}\\1" part "${part}")
    string(APPEND assembled "${before}${indent}${part}")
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
