# Sourced by scripts/test for --sanitize: a build tree of its own (build-sanitize) with
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer, and their run-time options.
# Every report fails the test that trips it. The only suppressions are for reports inside
# system libraries, each named with its reason in tests/sanitizers/.

use_sanitizers() {
  BUILD=${MIRELO_BUILD_DIR:-$ROOT/build-sanitize}
  MIRELO_CMAKE_ARGS="${MIRELO_CMAKE_ARGS:-} -DMIRELO_SANITIZE=ON -DMIRELO_BUILD_BENCHMARKS=OFF"
  local supp=$ROOT/tests/sanitizers
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:check_initialization_order=1:strict_init_order=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="suppressions=$supp/ubsan.supp:print_stacktrace=1:halt_on_error=1"
  # Sanitized code runs a few times slower; the tests' own time limits stay as they are.
  if command -v llvm-symbolizer >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
  fi
}
