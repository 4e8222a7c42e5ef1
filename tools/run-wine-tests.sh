#!/usr/bin/env bash
# Cross-builds the Windows tests (tools/build-windows.sh) and runs them with
# ctest under wine64, without a display, against servers on the Linux side of
# loopback. The servers come from quarn-peer-broker (built in the Linux
# build, build/ or $QUARN_BUILD_DIR), which this script starts for the run:
# each test asks it for the servers it needs and they stop when the test
# ends. Extra arguments go to ctest (e.g. -R net_layer).
#
#   tools/run-wine-tests.sh [--publish-30s] [ctest arguments...]
#
# --publish-30s runs only the quarn-publish matrix, with 30 s clips instead
# of the 4 s ones of the normal run.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build_windows="${QUARN_WINDOWS_BUILD_DIR:-$here/build-windows}"
build_linux="${QUARN_BUILD_DIR:-$here/build}"
# As tools/run-tests.sh: the tests mostly wait on real-time streams.
jobs="${QUARN_TEST_JOBS:-4}"
wine=/usr/lib/wine/wine64

publish_seconds=""
if [ "${1:-}" = "--publish-30s" ]; then
	publish_seconds=30
	shift
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
	sudo="sudo"
fi
if [ ! -x "$wine" ]; then
	export DEBIAN_FRONTEND=noninteractive
	$sudo apt-get update
	$sudo apt-get install -y --no-install-recommends wine64
fi

"$here/tools/build-windows.sh" -DCMAKE_CROSSCOMPILING_EMULATOR="$wine"

# The Linux side: the broker and what it starts.
if [ ! -f "$build_linux/build.ninja" ]; then
	cmake -S "$here" -B "$build_linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build_linux" --target quarn-peer-broker

scratch="$(mktemp -d)"
broker_pid=""
export WINEPREFIX="$build_windows/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko for this prefix: console programs need neither, and their
# installers would ask on a display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
	if [ -n "$broker_pid" ]; then
		kill "$broker_pid" 2>/dev/null || true
		wait "$broker_pid" 2>/dev/null || true
	fi
	/usr/lib/wine/wineserver -k 2>/dev/null || true
	rm -rf "$scratch"
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
	echo "== making the Wine prefix $WINEPREFIX"
	"$wine" wineboot --init >/dev/null 2>&1
fi
# One wine server for the whole run instead of one per program (the one
# wineboot left behind would end after a few idle seconds).
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p
# Wine's own processes (services, plug and play) start with the first
# program and live as long as the server: started here, they do not hold a
# test's output open after it ended (ctest waits for that).
"$wine" wineboot >/dev/null 2>&1

QUARN_SOURCE_DIR="$here" "$build_linux/bin/quarn-peer-broker" --port-file "$scratch/broker-port" \
	>"$scratch/broker.log" 2>&1 &
broker_pid=$!
for _ in $(seq 100); do
	[ -s "$scratch/broker-port" ] && break
	sleep 0.1
done
[ -s "$scratch/broker-port" ] || { cat "$scratch/broker.log" >&2; exit 1; }
export QUARN_PEER_BROKER="127.0.0.1:$(cat "$scratch/broker-port")"

status=0
if [ -n "$publish_seconds" ]; then
	QUARN_PUBLISH_SECONDS="$publish_seconds" ctest --test-dir "$build_windows" \
		--output-on-failure -j "$jobs" -R publish_wine --timeout 1800 -V "$@" || status=$?
else
	ctest --test-dir "$build_windows" --output-on-failure -j "$jobs" "$@" || status=$?
fi
if [ $status -ne 0 ]; then
	echo "== the peer broker's log:" >&2
	tail -n 50 "$scratch/broker.log" >&2
fi
exit $status
