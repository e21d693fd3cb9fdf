# Compresses one file into a raw .xz stream: cmake -DIN=<file> -DOUT=<file.xz> [-DCACHE=<dir>] -P xz_pack.cmake
# (CMake's own libarchive, so the build needs no xz program.) The stream depends only on the
# input's bytes, so with CACHE the trees of one machine (release, sanitizers) share one result
# per font instead of spending twenty seconds of CPU per large font in every tree.
set(level 6)
if(CACHE)
  file(SHA256 "${IN}" hash)
  set(cached "${CACHE}/${hash}-${level}.xz")
  if(EXISTS "${cached}")
    file(COPY_FILE "${cached}" "${OUT}.part")
    file(RENAME "${OUT}.part" "${OUT}")
    return()
  endif()
endif()
file(ARCHIVE_CREATE OUTPUT "${OUT}.part" PATHS "${IN}" FORMAT raw COMPRESSION XZ COMPRESSION_LEVEL ${level})
if(CACHE)
  # Written aside and renamed, so that a tree building beside this one never reads half a file.
  # A cache that cannot be written (a read-only home) only costs the saving.
  string(RANDOM LENGTH 12 tag)
  execute_process(COMMAND ${CMAKE_COMMAND} -E make_directory "${CACHE}" RESULT_VARIABLE made)
  if(made EQUAL 0)
    file(COPY_FILE "${OUT}.part" "${cached}.${tag}" RESULT copied)
    if(copied EQUAL 0)
      file(RENAME "${cached}.${tag}" "${cached}" RESULT renamed)
    endif()
    file(REMOVE "${cached}.${tag}")
  endif()
endif()
file(RENAME "${OUT}.part" "${OUT}")
