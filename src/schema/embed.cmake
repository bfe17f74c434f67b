# Writes db/schema.sql into a C++ source as one raw string literal, so the program carries the
# very text the operator can read.
file(READ "${IN}" sql)
if(sql MATCHES "\\)kivaro_schema\"")
  message(FATAL_ERROR "${IN} contains the raw string's closing delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from db/schema.sql at build time.\n#include \"schema/schema.hpp\"\n\nnamespace kivaro::schema {\nconst std::string_view SQL = R\"kivaro_schema(${sql})kivaro_schema\";\n}  // namespace kivaro::schema\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
