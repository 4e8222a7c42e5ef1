#!/usr/bin/env bash
# Builds and runs the whole test suite under a virtual display.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUARN_BUILD_DIR:-$here/build}"
"$here/tools/build.sh"
jobs="${QUARN_TEST_JOBS:-$(( $(nproc) > 2 ? 4 : 2 ))}"
exec xvfb-run -a -s "-screen 0 1280x720x24" \
	ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
