#!/usr/bin/env bash
# Runs a module's link (CMake's RULE_LAUNCH_LINK) and, when it fails on a
# function of a DLL the host ships that the DLL's .def lacks, says so:
#   link_launcher.sh REFERENCE=DEF... -- <link command>
# REFERENCE is the Linux build of that library (libobs.so.0), whose exports
# tell its functions from anything else the link misses.
set -u
pairs=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
	pairs+=("$1")
	shift
done
shift
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
"$@" 2>"$log"
rc=$?
cat "$log" >&2
[ $rc -eq 0 ] && exit 0
missing="$(sed -n "s/.*undefined reference to \`\([A-Za-z_][A-Za-z0-9_]*\)'.*/\1/p" "$log" | sort -u)"
[ -n "$missing" ] || exit $rc
for pair in "${pairs[@]}"; do
	reference="${pair%%=*}"
	def="${pair#*=}"
	for fn in $missing; do
		if nm -D --defined-only "$reference" 2>/dev/null | awk '{print $3}' | grep -qx "$fn" &&
			! grep -qx "[[:space:]]*$fn" "$def"; then
			echo "error: $(basename "$def") lacks $fn, which this module calls: add it to $def" >&2
		fi
	done
done
exit $rc
