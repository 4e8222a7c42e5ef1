#!/usr/bin/env bash
# Builds the three modules for 64-bit Windows into build-windows/ (or
# $QUARN_WINDOWS_BUILD_DIR) with Debian's mingw-w64, against the real Windows
# headers: the DLLs land in build-windows/obs-plugins/64bit/, their data in
# build-windows/data/obs-plugins/. Extra arguments go to CMake's configure
# step.
#
# It installs what it needs (as root, or through sudo), adds a deb-src line
# for the archive and suites the machine already uses when there is none,
# and cross-builds the third parties from Debian's source packages once:
# mbedTLS, the Media SDK's Windows dispatcher (api/mfx_dispatch/windows of
# intel-mediasdk: only the API headers and the dispatcher are unpacked) and
# googletest (for tools/run-wine-tests.sh). They are kept in
# build-windows/third-party (or $QUARN_WINDOWS_DEPS) between runs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUARN_WINDOWS_BUILD_DIR:-$here/build-windows}"
deps="${QUARN_WINDOWS_DEPS:-$build/third-party}"
toolchain="$here/cmake/windows/mingw-w64-x86_64.cmake"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

sudo=""
if [ "$(id -u)" -ne 0 ]; then
	sudo="sudo"
fi

# --- packages ---------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
	binutils-mingw-w64-x86-64 cmake ninja-build dpkg-dev xz-utils
	libobs-dev libsimde-dev libavcodec-dev libffmpeg-nvenc-dev)
missing=()
for p in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
		missing+=("$p")
done
apt_updated=0
if [ ${#missing[@]} -gt 0 ]; then
	export DEBIAN_FRONTEND=noninteractive
	$sudo apt-get update
	apt_updated=1
	$sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# --- Debian's source packages -----------------------------------------------
# A deb-src entry for every archive and suite a deb entry names, unless the
# machine has deb-src entries already.
has_deb_src() {
	grep -rqsE '^[[:space:]]*deb-src[[:space:]]|^Types:.*deb-src' \
		/etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
add_deb_src() {
	local list="/etc/apt/sources.list.d/quarn-deb-src.list"
	local sources="/etc/apt/sources.list.d/quarn-deb-src.sources"
	# One-line entries: "deb [options] URI SUITE COMPONENTS..." again as
	# deb-src.
	if [ -f /etc/apt/sources.list ] && grep -qE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
		sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list |
			$sudo tee "$list" >/dev/null
		echo "added $list"
	fi
	# deb822 stanzas whose types include deb, again with the type deb-src.
	local f text=""
	for f in /etc/apt/sources.list.d/*.sources; do
		[ -f "$f" ] && [ "$f" != "$sources" ] || continue
		text+="$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
			/(^|\n)Types:([^\n]*[ \t])?deb([ \t]|\n|$)/ {
				gsub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
			}' "$f")"$'\n\n'
	done
	if [ -n "${text//[[:space:]]/}" ]; then
		printf '%s' "$text" | $sudo tee "$sources" >/dev/null
		echo "added $sources"
	fi
	has_deb_src || { echo "found no deb entries to add deb-src entries for" >&2; exit 1; }
}

fetch_source() { # package -> unpacked into $deps/src/<package> (patched)
	local package="$1"
	local dir="$deps/src/$package"
	[ -d "$dir" ] && return 0
	if ! has_deb_src; then
		add_deb_src
		apt_updated=0
	fi
	if [ "$apt_updated" = 0 ]; then
		$sudo apt-get update
		apt_updated=1
	fi
	mkdir -p "$deps/src"
	local download="$deps/download/$package"
	rm -rf "$download"
	mkdir -p "$download"
	(cd "$download" && apt-get source --download-only "$package")
	if [ "$package" = intel-mediasdk ]; then
		# Only the API headers and the Windows dispatcher.
		mkdir -p "$dir.tmp"
		tar -xzf "$download"/intel-mediasdk_*.orig.tar.gz -C "$dir.tmp" --strip-components=1 \
			--wildcards '*/api/include/*' '*/api/mfx_dispatch/windows/*'
	else
		dpkg-source --no-check -x "$download"/"$package"_*.dsc "$dir.tmp" >/dev/null
	fi
	mv "$dir.tmp" "$dir"
	ls "$download"/*.dsc | sed 's/.*_\(.*\)\.dsc/\1/' >"$dir/.debian-version"
}

cmake_third_party() { # name source-dir [cmake args...]
	local name="$1" src="$2"
	shift 2
	cmake -S "$src" -B "$deps/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
		-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps/prefix" "$@" >/dev/null
	cmake --build "$deps/build/$name" -j "$jobs" >/dev/null
	cmake --install "$deps/build/$name" >/dev/null
}

build_mbedtls() {
	fetch_source mbedtls
	cmake_third_party mbedtls "$deps/src/mbedtls" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
		-DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF \
		-DMBEDTLS_FATAL_WARNINGS=OFF
}

build_mfx_dispatcher() {
	fetch_source intel-mediasdk
	local src="$deps/src/intel-mediasdk"
	# The dispatcher comes with Visual Studio projects only: a small CMake
	# project of ours compiles its sources (all but the UWP variant).
	cmake_third_party mfx_dispatch "$here/cmake/windows/mfx-dispatch" -DMFX_SOURCE_DIR="$src"
}

build_googletest() {
	fetch_source googletest
	cmake_third_party googletest "$deps/src/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
		-Dgtest_disable_pthreads=ON
}

mkdir -p "$deps"
for part in mbedtls mfx_dispatcher googletest; do
	stamp="$deps/.built-$part"
	if [ ! -f "$stamp" ]; then
		echo "== cross-building $part"
		"build_$part"
		touch "$stamp"
	fi
done

# --- our build ----------------------------------------------------------------
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARN_WINDOWS_DEPS="$deps/prefix" "$@"
cmake --build "$build" -j "$jobs"
