#!/usr/bin/env bash
# From a fresh Debian 12 machine to a streamed test pattern: installs the
# packages, builds, and runs the main job.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUARN_BUILD_DIR:-$here/build}"

"$here/tools/install-packages.sh"
"$here/tools/build.sh"

# With no --url the streamer starts its own local RTMP server, streams a test
# pattern as HEVC to it and checks what arrived.
exec "$build/bin/quarn-stream" "$@"
