# MIRELO_SANITIZE builds everything with AddressSanitizer (LeakSanitizer included) and
# UndefinedBehaviorSanitizer, float-cast-overflow added where the compiler has it. Any report
# ends the program with an error, so a test that trips one fails. scripts/test --sanitize
# uses it in a tree of its own, with the run-time options of scripts/sanitize-env.sh.
#
# MIRELO_FUZZ (clang only) builds the same way for libFuzzer and adds the fuzz harnesses of
# fuzz/ as fuzzers; scripts/fuzz uses it in a tree of its own.
option(MIRELO_SANITIZE "Build with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer" OFF)
option(MIRELO_FUZZ "Build the fuzz harnesses as libFuzzer fuzzers (needs clang)" OFF)

if(MIRELO_SANITIZE OR MIRELO_FUZZ)
  include(CheckCXXSourceCompiles)
  set(MIRELO_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # Not part of "undefined" in GCC or clang: a double out of an integer's range cast to it.
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=float-cast-overflow")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=float-cast-overflow")
  check_cxx_source_compiles("int main() { return 0; }" MIRELO_HAS_FLOAT_CAST_OVERFLOW)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(MIRELO_HAS_FLOAT_CAST_OVERFLOW)
    list(APPEND MIRELO_SANITIZE_FLAGS -fsanitize=float-cast-overflow)
  endif()
  add_compile_options(${MIRELO_SANITIZE_FLAGS})
  add_link_options(${MIRELO_SANITIZE_FLAGS})
endif()

if(MIRELO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MIRELO_FUZZ needs clang (CXX=clang++); this is ${CMAKE_CXX_COMPILER_ID}")
  endif()
  # Coverage for every library; only the harness executables link libFuzzer's main.
  # clang 14 cannot emit coroutines with the "function" check of "undefined" ("Cannot
  # represent a difference across sections"); GCC has no such check to lose.
  add_compile_options(-fsanitize=fuzzer-no-link -fno-sanitize=function)
endif()
