# Writes the rule pack JSON into a C++ source as one raw string literal.
file(READ ${IN} PACK_TEXT)
file(WRITE ${OUT} "// Generated from rules/core-macos.json; do not edit.\n#include <string_view>\nnamespace dravelle {\nextern const std::string_view kBuiltinPack;\nconst std::string_view kBuiltinPack = R\"DRAVELLE_PACK(${PACK_TEXT})DRAVELLE_PACK\";\n}\n")
