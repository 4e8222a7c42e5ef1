#!/usr/bin/env bash
# By hand: an hour-long soak of the streamer's pipeline (QSV HEVC encoder on
# the software Media SDK runtime, AAC, our output) to nginx through a
# throttling proxy, with a link stall now and then, a restart of the output
# (stop, start under a new stream name, plain and socket-loop send paths in
# turn) every session, and a link reset that the host's reconnect recovers
# from every third session. Samples memory, threads, descriptors and
# libobs's live allocations every 10 s and checks every session's recording.
#
#   tools/soak.sh [SECONDS]            (default 3600)
#
# Builds what it needs into $QUARN_SOAK_BUILD_DIR (default build-soak, a
# build of its own so that rebuilding the main tree cannot touch the running
# binaries) and writes log.txt, samples.tsv and report.txt into
# $QUARN_SOAK_DIR (default <build>/soak-<date>). Exits 1 when the soak found
# a problem. A display is started when DISPLAY is unset.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUARN_SOAK_BUILD_DIR:-$here/build-soak}"
duration="${1:-3600}"
out="${QUARN_SOAK_DIR:-$build/soak-$(date +%Y%m%d-%H%M%S)}"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quarn-soak throttle-proxy quarn_rtmp_output quarn-qsv11 quarn_mfx_runtime
mkdir -p "$out"
echo "soak of ${duration} s; log, samples and report in $out"

status=0
QUARN_BUILD_DIR="$build" QUARN_SOURCE_DIR="$here" "$build/bin/quarn-soak" \
	--duration "$duration" --session 180 --stall-every 60 --stall-ms 20000 \
	--bitrate 2500 --reset-every 3 --sample-every 10 \
	--samples "$out/samples.tsv" --report "$out/report.txt" --check \
	>"$out/log.txt" 2>&1 || status=$?
cat "$out/report.txt" 2>/dev/null || tail -n 40 "$out/log.txt"
exit "$status"
