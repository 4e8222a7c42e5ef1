#!/usr/bin/env bash
# Debian 13's FFmpeg (7.1) as a private peer: its packages are downloaded
# from the same Debian archive with an APT configuration of its own (trixie's
# lists, cache and an empty status file), unpacked with dpkg -x into a root of
# their own and run through that root's own dynamic loader. Nothing is
# installed over Debian 12's packages. The root is kept: a second run with
# the same FFmpeg version does nothing.
#
#   tools/install-debian13-ffmpeg.sh [ROOT]   (default /usr/local/lib/quarn-peers/debian13-ffmpeg)
#
# Afterwards ROOT/bin/ffmpeg and ROOT/bin/ffprobe are wrappers that run the
# unpacked programs with ROOT's loader and libraries.
set -euo pipefail

root="${1:-/usr/local/lib/quarn-peers/debian13-ffmpeg}"
archive="${QUARN_DEBIAN_ARCHIVE:-http://deb.debian.org/debian}"
stamp="$root/.installed"

if [ -x "$root/bin/ffmpeg" ] && [ -f "$stamp" ] && "$root/bin/ffmpeg" -hide_banner -version >/dev/null 2>&1; then
	echo "Debian 13 FFmpeg: $(head -n1 "$stamp") already in $root"
	exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/etc/preferences.d" \
	"$work/etc/apt.conf.d" "$work/etc/sources.list.d"
: >"$work/status"
cat >"$work/etc/sources.list" <<EOF
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive trixie main
EOF
cat >"$work/apt.conf" <<EOF
Dir::State "$work";
Dir::State::Lists "$work/lists";
Dir::State::status "$work/status";
Dir::Cache "$work";
Dir::Cache::archives "$work/archives";
Dir::Etc::SourceList "$work/etc/sources.list";
Dir::Etc::SourceParts "$work/etc/sources.list.d";
Dir::Etc::Parts "$work/etc/apt.conf.d";
Dir::Etc::Preferences "$work/etc/preferences";
Dir::Etc::PreferencesParts "$work/etc/preferences.d";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
APT::Install-Recommends "false";
APT::Get::Assume-Yes "true";
Debug::NoLocking "true";
APT::Sandbox::User "root";
EOF
export APT_CONFIG="$work/apt.conf"

apt-get -qq update
# With an empty status file apt fetches the whole dependency closure, libc
# and the loader included: the unpacked root then needs nothing of the
# system's libraries.
apt-get -qq --download-only install ffmpeg

rm -rf "$root.new"
mkdir -p "$root.new"
for deb in "$work"/archives/*.deb; do
	dpkg -x "$deb" "$root.new"
done
# Documentation and manuals are not needed to run it.
rm -rf "$root.new/usr/share/doc" "$root.new/usr/share/man" "$root.new/usr/share/locale"

loader="$root/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2"
if [ ! -e "$root.new/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2" ]; then
	echo "the unpacked packages hold no ld-linux-x86-64.so.2" >&2
	exit 1
fi
# Libraries Debian finds through alternatives or a private folder of their
# package's own (BLAS, LAPACK, PulseAudio's common library).
multiarch="$root/usr/lib/x86_64-linux-gnu"
libs="$multiarch:$multiarch/pulseaudio:$multiarch/blas:$multiarch/lapack"
mkdir -p "$root.new/bin"
for tool in ffmpeg ffprobe; do
	cat >"$root.new/bin/$tool" <<EOF
#!/bin/sh
# Debian 13's $tool, run with its own loader and libraries.
exec "$loader" --library-path "$libs" "$root/usr/bin/$tool" "\$@"
EOF
	chmod +x "$root.new/bin/$tool"
done

rm -rf "$root"
mv "$root.new" "$root"
version="$(dpkg-deb -f "$work"/archives/ffmpeg_*.deb Version)"
printf '%s\n' "$version" >"$stamp"
du -sh "$root" | cut -f1 >>"$stamp"
echo "Debian 13 FFmpeg $version unpacked into $root ($(tail -n1 "$stamp"))"
"$root/bin/ffmpeg" -hide_banner -version | head -n1
