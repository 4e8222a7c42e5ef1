#!/usr/bin/env bash
# The streamer against FFmpeg: CPU seconds (user + system) and peak RSS of
# quarn-stream streaming to nginx through the Quick Sync module on the
# software runtime (libx265), and of FFmpeg encoding the same input with
# the same encoder settings, each pair run side by side in one sitting,
# pinned to the same CPUs, in real time. Then one local run of the streamer
# whose recording is checked and whose picture and sound are lined up.
#
#   bench/streamer/run.sh [--cpus LIST] [--rounds N] [--cases LIST]
#                         [--seconds S] [--sync-seconds S] [--out FILE] [--keep DIR]
#
# cases: clip (a 20 s 1280x720 30 fps H.264 clip in MP4 with AAC, which
# the bench makes with FFmpeg from lavfi's mandelbrot and a sine), pattern-720
# and pattern-1080 (the streamer's test pattern; FFmpeg encodes lavfi's
# testsrc2 with a sine, the issue's anchor, and the streamer's own pattern
# from a pipe). Both encode HEVC with libx265's "veryfast" preset and
# "zerolatency" tune at 2500 kbit/s ABR without B-frames, with 128 kbit/s
# AAC. The streamer's libobs display is an Xvfb of the bench's, whose CPU
# time is counted apart. Prints Markdown tables; --out keeps one JSON line
# per run, --keep every run's report and log.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${QUARN_BUILD_DIR:-$root/build}"
streamer="$build/bin/quarn-stream"
pattern_frames="$build/bin/pattern_frames"
measure="$here/measure.py"

ncpu="$(nproc)"
cpus="$((ncpu > 4 ? ncpu - 4 : 0))-$((ncpu - 1))"
rounds=2
cases="clip pattern-720 pattern-1080"
seconds=20
sync_seconds=60
out=""
keep=""
while [ $# -gt 0 ]; do
	case "$1" in
	--cpus) cpus="$2"; shift 2 ;;
	--rounds) rounds="$2"; shift 2 ;;
	--cases) cases="${2//,/ }"; shift 2 ;;
	--seconds) seconds="$2"; shift 2 ;;
	--sync-seconds) sync_seconds="$2"; shift 2 ;;
	--out) out="$2"; shift 2 ;;
	--keep) keep="$2"; shift 2 ;;
	*) echo "unknown argument $1" >&2; exit 2 ;;
	esac
done

for tool in ffmpeg nginx Xvfb taskset python3; do
	command -v "$tool" >/dev/null || { echo "missing $tool (see bench/README.md)" >&2; exit 2; }
done
for program in "$streamer" "$pattern_frames"; do
	[ -x "$program" ] || { echo "build first: $program" >&2; exit 2; }
done

BITRATE=2500
AUDIO=128
FPS=30
KEYINT_S=2

scratch="$(mktemp -d)"
PIDS=()
cleanup() {
	local pid
	for pid in "${PIDS[@]}"; do
		kill "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
	done
	if [ -n "$keep" ]; then
		mkdir -p "$keep" && cp -a "$scratch/." "$keep/"
	fi
	rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

results="$scratch/results.jsonl"
: >"$results"
free_port() {
	python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# nginx with the RTMP module, discarding what it gets (its CPU is not
# counted: it runs in a process of its own).
port="$(free_port)"
mkdir -p "$scratch/nginx/logs"
cat >"$scratch/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
$( [ "$(id -u)" = 0 ] && echo "user root;" )
error_log $scratch/nginx/logs/error.log warn;
pid $scratch/nginx/logs/nginx.pid;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; chunk_size 4096;
	application live { live on; record off; } } }
EOF
nginx -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" >"$scratch/nginx/out" 2>&1 &
PIDS+=($!)

# The streamer's display: an Xvfb of the bench's, so that its CPU time can
# be read apart from the streamer's.
exec 3>"$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
PIDS+=($xvfb)
exec 3>&-
for _ in $(seq 50); do [ -s "$scratch/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$scratch/display")"
for _ in $(seq 50); do
	python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1', $port)))" && break
	sleep 0.1
done

echo "machine: $(nproc) CPUs ($(lscpu | sed -n 's/^Model name: *//p' | head -n1)), pinned to $cpus; load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# The clip the issue names: 20 s of 1280x720 at 30 fps, H.264 with AAC.
clip="$scratch/clip.mp4"
if [[ " $cases " == *" clip "* ]]; then
	echo "making the clip..." >&2
	ffmpeg -nostdin -loglevel error -y -f lavfi -i "mandelbrot=size=1280x720:rate=$FPS" \
		-f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
		-c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p -g $((FPS * KEYINT_S)) \
		-c:a aac -b:a 128k -ac 2 "$clip"
fi

# libx265 as the issue's FFmpeg command sets it up, with the keyframe
# interval of the streamer's (2 s): the anchor.
X265_ANCHOR=(-c:v libx265 -preset veryfast -tune zerolatency -b:v "${BITRATE}k" -g $((FPS * KEYINT_S)))
# The same, threaded as the software runtime runs libx265 (one frame
# thread, no lookahead slices): like for like.
X265_LIKE=("${X265_ANCHOR[@]}" -x265-params "frame-threads=1:lookahead-slices=0")
AAC=(-c:a aac -b:a "${AUDIO}k")

run_measured() { # name case round kind -- measure.py's arguments...
	local name="$1" case="$2" round="$3" kind="$4"
	shift 5
	local line
	line="$("$measure" --output "$scratch/$case-$round-$kind.out" "$@")"
	python3 - "$line" "$name" "$case" "$round" "$kind" >>"$results" <<'EOF'
import json, sys
r = json.loads(sys.argv[1])
r.update(name=sys.argv[2], case=sys.argv[3], round=int(sys.argv[4]), kind=sys.argv[5])
print(json.dumps(r))
EOF
}

streamer_run() { # case round
	local case="$1" round="$2" size input=()
	case "$case" in
	clip) size=1280x720; input=(--input "$clip") ;;
	pattern-720) size=1280x720 ;;
	pattern-1080) size=1920x1080 ;;
	esac
	local tag="$case-$round-streamer"
	run_measured streamer "$case" "$round" streamer -- --watch "$xvfb" --sample $((seconds / 2)) -- \
		env DISPLAY="$display" LD_LIBRARY_PATH="$build/platform-lib" \
		taskset -c "$cpus" "$streamer" --url "rtmp://127.0.0.1:$port/live" --key "$tag" \
		"${input[@]}" --size "$size" --fps "$FPS" --bitrate "$BITRATE" --bframes 0 \
		--rate-control AVBR --keyint "$KEYINT_S" --audio-bitrate "$AUDIO" \
		--duration "$seconds" --quiet --report "$scratch/$tag.json" --log "$scratch/$tag.log"
}

ffmpeg_runs() { # case round
	local case="$1" round="$2" size
	case "$case" in
	clip)
		run_measured "ffmpeg" "$case" "$round" anchor -- -- taskset -c "$cpus" \
			ffmpeg -nostdin -loglevel error -y -re -i "$clip" "${X265_ANCHOR[@]}" "${AAC[@]}" \
			-f mpegts /dev/null
		run_measured "ffmpeg, libx265 threaded as the runtime" "$case" "$round" like -- -- \
			taskset -c "$cpus" ffmpeg -nostdin -loglevel error -y -re -i "$clip" \
			"${X265_LIKE[@]}" "${AAC[@]}" -f mpegts /dev/null
		return ;;
	pattern-720) size=1280x720 ;;
	pattern-1080) size=1920x1080 ;;
	esac
	run_measured "ffmpeg, testsrc2" "$case" "$round" anchor -- -- taskset -c "$cpus" \
		ffmpeg -nostdin -loglevel error -y -re -f lavfi -i "testsrc2=size=$size:rate=$FPS" \
		-f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" \
		"${X265_ANCHOR[@]}" "${AAC[@]}" -f mpegts /dev/null
	# The streamer's own pattern through a pipe (the writer's CPU is not
	# counted, as lavfi's is not for the streamer).
	local fifo="$scratch/pattern.fifo"
	rm -f "$fifo" && mkfifo "$fifo"
	taskset -c "$cpus" "$pattern_frames" "$size" "$FPS" $((seconds * FPS)) >"$fifo" &
	local writer=$!
	run_measured "ffmpeg, the streamer's pattern, libx265 threaded as the runtime" "$case" \
		"$round" like -- -- taskset -c "$cpus" \
		ffmpeg -nostdin -loglevel error -y -re -f rawvideo -pix_fmt yuv420p -s "$size" \
		-r "$FPS" -i "$fifo" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
		-t "$seconds" "${X265_LIKE[@]}" "${AAC[@]}" -f mpegts /dev/null
	wait "$writer" 2>/dev/null || true
}

for round in $(seq "$rounds"); do
	for case in $cases; do
		echo "round $round: $case (load $(cut -d' ' -f1 /proc/loadavg))" >&2
		# The order alternates, so that neither side always runs first.
		if [ $((round % 2)) = 1 ]; then
			streamer_run "$case" "$round"
			ffmpeg_runs "$case" "$round"
		else
			ffmpeg_runs "$case" "$round"
			streamer_run "$case" "$round"
		fi
	done
done

# libx265's own account of its settings in both, for the 720p pattern.
echo "comparing libx265's settings..." >&2
DISPLAY="$display" LD_LIBRARY_PATH="$build/platform-lib" QUARN_MFX_X265_LOG=info \
	"$streamer" --url "rtmp://127.0.0.1:$port/live" --key settings --size 1280x720 --fps "$FPS" \
	--bitrate "$BITRATE" --bframes 0 --rate-control AVBR --keyint "$KEYINT_S" --duration 3 \
	--quiet --log "$scratch/settings-streamer.log" >/dev/null
ffmpeg -nostdin -hide_banner -loglevel info -y -f lavfi -i "testsrc2=size=1280x720:rate=$FPS" \
	-t 3 "${X265_ANCHOR[@]}" -an -f null - 2>"$scratch/settings-ffmpeg.log" || true

# A local run: the streamer's own nginx records, the recording is checked,
# and its picture and sound are lined up at every sync mark.
echo "local run of $sync_seconds s..." >&2
LD_LIBRARY_PATH="$build/platform-lib" taskset -c "$cpus" "$streamer" --duration "$sync_seconds" \
	--size 1280x720 --fps "$FPS" --bitrate "$BITRATE" --bframes 0 --rate-control AVBR \
	--quiet --report "$scratch/sync.json" --log "$scratch/sync.log" >"$scratch/sync.out" || true

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
[ -n "$out" ] && cp "$results" "$out"
python3 "$here/summarise.py" "$results" "$scratch/settings-streamer.log" \
	"$scratch/settings-ffmpeg.log" "$scratch/sync.json"
