# Checked builds: AddressSanitizer with UndefinedBehaviorSanitizer on everything (ZORV_SANITIZE), or
# ThreadSanitizer (ZORV_TSAN). scripts/test.sh builds the ASan tree with clang, together with the
# fuzz targets (tests/fuzz), so that one sanitizer tree serves both the suite and the fuzz run.
if(ZORV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZORV_TSAN)
  if(ZORV_SANITIZE)
    message(FATAL_ERROR "ZORV_TSAN and ZORV_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # Every test (and every process a test starts) runs with these, before any TSAN_OPTIONS of the
  # caller's own. GLib and GStreamer are not built for ThreadSanitizer: the atomics and futexes
  # they synchronise with are invisible to it, so their memory, allocated on one of their threads
  # and freed on another, looked like races (in every peer test). Calls they make into the
  # runtime's interceptors are ignored; our own code stays fully checked, callbacks they run
  # included. What remains of theirs is in the suppressions file, each with its reason.
  find_program(ZORV_LLVM_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer)
  set(ZORV_TSAN_OPTIONS "ignore_noninstrumented_modules=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  if(ZORV_LLVM_SYMBOLIZER)
    string(APPEND ZORV_TSAN_OPTIONS ":external_symbolizer_path=${ZORV_LLVM_SYMBOLIZER}")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/tsan_env.cmake
       "set(ENV{TSAN_OPTIONS} \"${ZORV_TSAN_OPTIONS}:\$ENV{TSAN_OPTIONS}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/tsan_env.cmake)
endif()
if(ZORV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZORV_FUZZ needs clang (libFuzzer): configure with CC=clang-19 CXX=clang++-19")
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang ignores "#pragma GCC target", so the AVX2 hash unit gets its target from the command
  # line; it only runs after the runtime CPU check, as in the GCC build.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/utils/highway_avx2.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mbmi2;-mfma")
endif()
