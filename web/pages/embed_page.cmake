# Writes a C++ source that holds the bytes of one file: cmake -DIN=file -DOUT=file.cpp
# -DNAME=symbol -P embed_page.cmake. Defines zorv::web::<NAME>Data and <NAME>Size.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <cstddef>\nnamespace zorv::web {\n"
  "extern const unsigned char ${NAME}Data[];\nextern const size_t ${NAME}Size;\n"
  "const unsigned char ${NAME}Data[] = {\n${bytes}0};\nconst size_t ${NAME}Size = ${size};\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
