#!/usr/bin/env bash
# Runs the capture benchmark on private headless desktops (as the tests have them), one per
# monitor layout: the test desktop's 1920x1080 + 1280x1024, two 1920x1080 monitors, one
# 3840x2160 monitor, and three 1920x1080 monitors (and, when asked, two 3840x2160 monitors).
# Arguments go to the benchmark.
# MIRELO_BENCH_LAYOUTS picks layouts by name (test, two, 4k, three, two4k; the last is not run
# by default).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${MIRELO_BUILD_DIR:-$ROOT/build}

"$ROOT/scripts/install-deps"
cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target capture-benchmark x11-selection-owner

SESSION_DIR=$(mktemp -d /tmp/mirelo-bench.XXXXXX)
SELECTION_OWNER="$BUILD/bin/x11-selection-owner"
# shellcheck source=../../scripts/desktop-env.sh
source "$ROOT/scripts/desktop-env.sh"
cleanup() {
  stop_started
  rm -rf "$SESSION_DIR"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$SESSION_DIR/runtime
mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"

run_on_layout() { # name, screen size, monitors ("" for the test desktop's), benchmark arguments...
  local name=$1 size=$2 monitors=$3
  shift 3
  echo "=== $name"
  DESKTOP_SCREEN_SIZE=$size DESKTOP_MONITORS=$monitors start_desktop
  dbus-run-session -- "$BUILD/bin/capture-benchmark" "$@"
  stop_started
}

for layout in ${MIRELO_BENCH_LAYOUTS:-test two 4k three}; do
  case $layout in
    test) run_on_layout "test desktop: 1920x1080 + 1280x1024" 3200x1080 "" "$@" ;;
    two) run_on_layout "two 1920x1080 monitors" 3840x1080 \
      "A=1920/508x1080/286+0+0 B=1920/508x1080/286+1920+0" "$@" ;;
    4k) run_on_layout "one 3840x2160 monitor" 3840x2160 "A=3840/1016x2160/571+0+0" "$@" ;;
    two4k) run_on_layout "two 3840x2160 monitors" 7680x2160 \
      "A=3840/1016x2160/571+0+0 B=3840/1016x2160/571+3840+0" "$@" ;;
    three) run_on_layout "three 1920x1080 monitors" 5760x1080 \
      "A=1920/508x1080/286+0+0 B=1920/508x1080/286+1920+0 C=1920/508x1080/286+3840+0" "$@" ;;
    *) echo "unknown layout: $layout" >&2; exit 2 ;;
  esac
done
