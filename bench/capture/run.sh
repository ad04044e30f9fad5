#!/usr/bin/env bash
# Runs the capture benchmark on a private headless desktop of two 1920x1080 monitors with a
# window manager and a compositor; arguments go to the benchmark.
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

export DISPLAY
DISPLAY=$(free_display)
start_bg Xvfb "$DISPLAY" -screen 0 3840x1080x24 -nolisten tcp -noreset
wait_for 10 xdpyinfo
xrandr --setmonitor A 1920/508x1080/286+0+0 screen
xrandr --setmonitor B 1920/508x1080/286+1920+0 none
start_bg openbox --sm-disable
start_bg picom --config /dev/null --backend xrender
wait_for 10 selection_owned _NET_WM_CM_S0

dbus-run-session -- "$BUILD/bin/capture-benchmark" "$@"
