#!/usr/bin/env bash
# Runs the whole-road benchmark on a private headless desktop (as the tests have it: two
# monitors, 1920x1080 and 1280x1024); arguments go to the benchmark.
exec "$(dirname "$0")/../support/run-on-desktop" turn-road-benchmark "$@"
