#!/usr/bin/env bash
# Runs the whole-road benchmark on a private headless desktop (as the tests have it: two
# monitors, 1920x1080 and 1280x1024); arguments go to the benchmark.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${MIRELO_BUILD_DIR:-$ROOT/build}

"$ROOT/scripts/install-deps"
cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" --target turn-road-benchmark x11-selection-owner

SESSION_DIR=$(mktemp -d /tmp/mirelo-bench.XXXXXX)
SELECTION_OWNER="$BUILD/bin/x11-selection-owner"
# shellcheck source=../../scripts/desktop-env.sh
source "$ROOT/scripts/desktop-env.sh"
cleanup() {
  stop_started
  rm -rf "$SESSION_DIR"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$SESSION_DIR/runtime XDG_CONFIG_HOME=$SESSION_DIR/config HOME=$SESSION_DIR/home
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$HOME"; chmod 700 "$XDG_RUNTIME_DIR"

start_desktop

dbus-run-session -- "$BUILD/bin/turn-road-benchmark" "$@"
