# Compresses one file into a raw .xz stream: cmake -DIN=<file> -DOUT=<file.xz> -P xz_pack.cmake
# (CMake's own libarchive, so the build needs no xz program.)
file(ARCHIVE_CREATE OUTPUT "${OUT}.part" PATHS "${IN}" FORMAT raw COMPRESSION XZ COMPRESSION_LEVEL 6)
file(RENAME "${OUT}.part" "${OUT}")
