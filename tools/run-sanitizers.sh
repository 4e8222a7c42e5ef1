#!/usr/bin/env bash
# The suite under sanitizers, each in a build directory of its own:
#
#   asan  AddressSanitizer + UndefinedBehaviorSanitizer build of everything;
#         every test runs (unit, integration, faults, the short soak, fuzz
#         corpus replays with their mutation passes). Leaks fail the tests
#         (LeakSanitizer), with the third-party leaks of
#         tests/sanitizers/lsan.supp suppressed.
#   tsan  ThreadSanitizer build; the threaded tests run: those labelled
#         integration or fault (the output's threads, stops and destroys, the
#         encoders with their runtimes), less those labelled timing (they
#         assert pauses an instrumented build does not keep) and the Python
#         self-tests. Only the third-party races of tests/sanitizers/tsan.supp
#         are suppressed.
#
#   ci    what .ci/run runs: the AddressSanitizer + UndefinedBehaviorSanitizer
#         build, and of its tests those labelled unit or integration (less
#         the Python self-tests); the fault tests and the soak are left to
#         the full asan run.
#
#   tools/run-sanitizers.sh [asan|tsan|ci|all]      (default all)
#
# Environment: QUARN_ASAN_BUILD_DIR (default build-asan), QUARN_TSAN_BUILD_DIR
# (default build-tsan), QUARN_TEST_JOBS (default 4), QUARN_TSAN_TESTS (the
# ctest regex of the threaded tests), QUARN_SANITIZER_CC/CXX (default the
# system compilers). Every run uses libraries that are never unloaded
# (keep_loaded.so, preloaded), so reports name every frame.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
what="${1:-all}"
jobs="${QUARN_TEST_JOBS:-4}"
supp="$here/tests/sanitizers"
if [[ -n "${QUARN_TSAN_TESTS:-}" ]]; then
	tsan_select=(-R "$QUARN_TSAN_TESTS")
else
	# The threaded tests: integration and fault tests, less those that time
	# pauses an instrumented build cannot keep and the Python self-tests.
	tsan_select=(-L "^(integration|fault)$" -LE "^(timing|python)$")
fi

configure_and_build() { # dir sanitizers
	local dir="$1" sanitize="$2"
	local compilers=()
	[[ -n "${QUARN_SANITIZER_CC:-}" ]] && compilers+=(-DCMAKE_C_COMPILER="$QUARN_SANITIZER_CC")
	[[ -n "${QUARN_SANITIZER_CXX:-}" ]] && compilers+=(-DCMAKE_CXX_COMPILER="$QUARN_SANITIZER_CXX")
	# -O1 and line tables only: what the sanitizers' reports need (every
	# frame with its file and line), at half the compile time of -O2 -g.
	cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
		-DQUARN_SANITIZE="$sanitize" "${compilers[@]}" >/dev/null
	cmake --build "$dir"
}

run_ctest() { # dir ctest-arguments...
	local dir="$1"
	shift
	xvfb-run -a -s "-screen 0 1280x720x24" \
		ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 "$@"
}

asan_ctest() { # dir ctest-arguments...
	local dir="$1"
	shift
	# keep_loaded.so goes in ahead of the ASan runtime, which is told not to
	# mind; processes without ASan (nginx, python3, ffmpeg) only get the
	# dlclose that does nothing.
	LD_PRELOAD="$dir/lib/libquarn_keep_loaded.so" \
	ASAN_OPTIONS="detect_leaks=1:verify_asan_link_order=0:abort_on_error=0" \
	LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
	UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
		run_ctest "$dir" "$@"
	# This test builds its own sanitizer runtime in and sets its own
	# options; the preloaded library would break the runtime's order check.
	LSAN_OPTIONS="suppressions=$supp/lsan.supp" run_ctest "$dir" -R "^amf_bounds_asan_test$"
}

run_asan() {
	local dir="${QUARN_ASAN_BUILD_DIR:-$here/build-asan}"
	echo "== AddressSanitizer + UndefinedBehaviorSanitizer in $dir"
	configure_and_build "$dir" "address;undefined"
	asan_ctest "$dir" -E "^amf_bounds_asan_test$"
}

run_ci() {
	local dir="${QUARN_ASAN_BUILD_DIR:-$here/build-asan}"
	echo "== AddressSanitizer + UndefinedBehaviorSanitizer (unit and integration tests) in $dir"
	configure_and_build "$dir" "address;undefined"
	asan_ctest "$dir" -L "^(unit|integration)$" -LE "^python$" -E "^amf_bounds_asan_test$"
}

run_tsan() {
	local dir="${QUARN_TSAN_BUILD_DIR:-$here/build-tsan}"
	echo "== ThreadSanitizer in $dir"
	configure_and_build "$dir" "thread"
	LD_PRELOAD="$dir/lib/libquarn_keep_loaded.so" \
	TSAN_OPTIONS="suppressions=$supp/tsan.supp:second_deadlock_stack=1:history_size=4" \
		run_ctest "$dir" "${tsan_select[@]}"
}

case "$what" in
asan) run_asan ;;
tsan) run_tsan ;;
ci) run_ci ;;
all)
	run_asan
	run_tsan
	;;
*)
	echo "usage: $0 [asan|tsan|ci|all]" >&2
	exit 2
	;;
esac
