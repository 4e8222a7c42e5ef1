#!/usr/bin/env bash
# Builds and runs the whole test suite under a virtual display.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUARN_BUILD_DIR:-$here/build}"
"$here/tools/build.sh"
# Most tests stream in real time and wait more than they compute: four at a
# time keep even two cores busy (half the wall time of two at a time there).
jobs="${QUARN_TEST_JOBS:-4}"
exec xvfb-run -a -s "-screen 0 1280x720x24" \
	ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
