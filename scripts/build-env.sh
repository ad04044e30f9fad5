# Sourced by scripts/run and scripts/test: configures the build folder $BUILD from $ROOT.
# MIRELO_CMAKE_ARGS adds CMake arguments, split at white space, e.g.
#   MIRELO_CMAKE_ARGS="-DMIRELO_BACKEND_BASE_URL=http://127.0.0.1:8787" scripts/run
# Settings given once stay in the build folder's cache for later runs. A new build folder
# uses Ninja; one configured before, by hand or otherwise, keeps its own generator.

configure_build() {
  local args=()
  read -r -a args <<<"${MIRELO_CMAKE_ARGS:-}"
  if [[ ! -f "$BUILD/CMakeCache.txt" ]]; then
    args=(-G Ninja "${args[@]}")
  fi
  cmake -S "$ROOT" -B "$BUILD" "${args[@]}" >/dev/null
}
