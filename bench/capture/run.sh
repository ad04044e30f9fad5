#!/usr/bin/env bash
# Runs the capture benchmark on a private headless desktop (as the tests have it) of two
# 1920x1080 monitors; arguments go to the benchmark.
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

DESKTOP_SCREEN_SIZE=3840x1080 DESKTOP_MONITOR_B=1920/508x1080/286+1920+0 start_desktop

dbus-run-session -- "$BUILD/bin/capture-benchmark" "$@"
