#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the streamer need.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

sudo=""
if [ "$(id -u)" -ne 0 ]; then
	sudo="sudo"
fi

# nginx is only ever started by the tests and the streamer, on loopback; keep
# the package from starting its system service on port 80 while installing.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
	printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
	$sudo chmod +x "$policy"
	made_policy=1
fi
trap '[ "$made_policy" = 1 ] && $sudo rm -f "$policy"' EXIT

export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
# shellcheck disable=SC2046
$sudo apt-get install -y --no-install-recommends $(grep -v '^#' "$here/.ci/packages.txt")

# node-media-server, a peer of the enhanced RTMP tests, from npm into a
# folder of its own (the tests look there, or in $QUARN_NODE_MEDIA_SERVER).
# npm comes with some builds of nodejs; Debian's own is a package apart.
if ! command -v npm >/dev/null; then
	$sudo apt-get install -y --no-install-recommends npm
fi
peers=/usr/local/lib/quarn-peers
nms_version=4.4.3
if ! grep -qs "\"version\": \"$nms_version\"" "$peers/node_modules/node-media-server/package.json"; then
	$sudo mkdir -p "$peers"
	$sudo npm install --prefix "$peers" --no-audit --no-fund --loglevel=error \
		"node-media-server@$nms_version"
fi

# FFmpeg 8's libraries as a Node binding (node-av), the independent reader of
# multitrack FLV in the enhanced RTMP tests. Its install scripts are not run:
# the platform package carries the binding, and nothing is downloaded
# besides the npm packages.
node_av_version=6.1.1
node_av="$peers/node-av"
if ! grep -qs "\"version\": \"$node_av_version\"" "$node_av/node_modules/node-av/package.json" ||
	[ ! -d "$node_av/node_modules/@seydx/node-av-linux-x64" ]; then
	$sudo mkdir -p "$node_av"
	$sudo npm install --prefix "$node_av" --no-audit --no-fund --loglevel=error \
		--omit=optional --ignore-scripts \
		"node-av@$node_av_version" "@seydx/node-av-linux-x64@$node_av_version"
fi

# Debian 13's FFmpeg 7.1, unpacked into a root of its own (never installed
# over Debian 12's): the enhanced RTMP tests' listening server.
$sudo "$here/tools/install-debian13-ffmpeg.sh" "$peers/debian13-ffmpeg"
