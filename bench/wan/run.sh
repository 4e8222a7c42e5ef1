#!/usr/bin/env bash
# The WAN bench: quarn-stream and, as the anchor, FFmpeg publishing over an
# emulated link (80 ms round trip, a bandwidth and loss per scenario) to
# nginx recording in another network namespace. Run as root:
#
#   bench/wan/run.sh [--duration S] [--scenarios LIST] [--publishers LIST] [--out FILE]
#                    [--keep DIR] [--plots DIR]
#
# scenarios: ample, slow (a link at 60 % of the bitrate), slow-dbr (the same
# with dynamic bitrate), dip (60 % from a third to two thirds of the run,
# with dynamic bitrate), loss (2 % of the packets lost each way), long-fat (a
# long fat link: 300 ms round trip, 50 Mbit/s, and a 12 Mbit/s stream of a
# noisy 640x360 picture, which needs 450 KB in flight; not in the default
# list), soak (not in the default list: a link that falls to 60 % and
# recovers, then loses 2 % of the packets, over and over, with dynamic
# bitrate, for a long --duration such as 3600; the streamer's memory,
# threads and descriptors are sampled every 10 s, and --plots DIR gets a
# plot of lag and bitrate per run); publishers:
# plain (the output's send thread), loop (its socket loop), ffmpeg, and
# nvenc (the plain path with the NVENC module, which hands over to the
# host's encoder here; not in the default list). Each run
# gets a fresh link; every namespace, device and process made is removed at
# the end, also when a run fails. Prints a Markdown table; --out also keeps
# one JSON line per run, --keep every run's captures, logs, reports and
# recordings under DIR.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${QUARN_BUILD_DIR:-$root/build}"
streamer="$build/bin/quarn-stream"

duration=60
scenarios="ample slow slow-dbr dip loss"
publishers="plain loop ffmpeg"
out=""
keep=""
plots="."
while [ $# -gt 0 ]; do
	case "$1" in
	--duration) duration="$2"; shift 2 ;;
	--scenarios) scenarios="${2//,/ }"; shift 2 ;;
	--publishers) publishers="${2//,/ }"; shift 2 ;;
	--out) out="$2"; shift 2 ;;
	--keep) keep="$2"; shift 2 ;;
	--plots) plots="$2"; shift 2 ;;
	*) echo "unknown argument $1" >&2; exit 2 ;;
	esac
done

[ "$(id -u)" = 0 ] || { echo "run as root (network namespaces)" >&2; exit 2; }
for tool in vde_switch wirefilter tcpdump nginx ffmpeg ip python3; do
	command -v "$tool" >/dev/null || { echo "missing $tool (see bench/README.md)" >&2; exit 2; }
done
[ -x "$streamer" ] || { echo "build first: $streamer" >&2; exit 2; }

# The stream: 2500 kbit/s of video at 1280x720, 30 fps, 2 s keyframes.
BITRATE=2500
AUDIO=128
DELAY_MS=40 # each way
SLOW_RATE=$((BITRATE * 1000 * 60 / 100 / 8)) # bytes/s: 60 % of the video bitrate
SLOW_QUEUE=$((SLOW_RATE / 4))                # 250 ms of the link's rate
# The long fat link: its own delay, rate and stream (a picture of noise, so
# that the encoder fills the bitrate).
LFN_DELAY_MS=150
LFN_RATE=$((50 * 1000 * 1000 / 8))
LFN_QUEUE=$((LFN_RATE / 4))
LFN_BITRATE=12000
LFN_SIZE=640x360
# Publishers run ahead of other work on a shared machine, so that what the
# rows show is the link and the output, not an encoder starved of CPU (the
# table's encoding column says when it fell behind all the same).
PUBLISHER_NICE=-10

source "$here/link.sh"

scratch="$(mktemp -d)"
RUN_PIDS=()
# Background loops of this script's own: they ignore SIGINT, so they end
# with SIGTERM.
LOOP_PIDS=()
cleanup() {
	local pid
	for pid in "${RUN_PIDS[@]}" "${LOOP_PIDS[@]}"; do
		kill "$pid" 2>/dev/null || true
	done
	link_down
	if [ -n "$keep" ]; then
		mkdir -p "$keep" && cp -a "$scratch/." "$keep/"
	fi
	rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

results="$scratch/results.jsonl"
: >"$results"

# The long fat link's input: four seconds of noise over a test picture,
# played in a loop by both publishers.
noise="$scratch/noise.mkv"
make_noise() {
	[ -s "$noise" ] && return 0
	ffmpeg -nostdin -v error -f lavfi \
		-i "testsrc2=size=$LFN_SIZE:rate=30,noise=alls=60:allf=t+u" -t 4 \
		-c:v ffv1 -y "$noise"
}

start_nginx() {
	local dir="$1"
	mkdir -p "$dir/rec"
	cat >"$dir/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
user root;
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/nginx.log info;
events { worker_connections 64; }
rtmp {
  server {
    listen $SRV_IP:1935;
    application live {
      live on;
      record all;
      record_path $dir/rec;
      record_unique off;
    }
  }
}
EOF
	ip netns exec "$NS_SRV" nginx -c "$dir/nginx.conf" -p "$dir" </dev/null >"$dir/nginx.out" 2>&1 &
	RUN_PIDS+=($!)
	for _ in $(seq 50); do
		[ -s "$dir/nginx.pid" ] && return 0
		sleep 0.1
	done
	echo "nginx did not start: $(cat "$dir/nginx.log" "$dir/nginx.out")" >&2
	return 1
}

start_capture() {
	local ns="$1" dev="$2" file="$3"
	ip netns exec "$ns" tcpdump -i "$dev" -s 0 -w "$file" 'tcp port 1935' \
		</dev/null >"$file.log" 2>&1 &
	RUN_PIDS+=($!)
}

# link_event NAME BYTES_PER_S: when the link changed (epoch seconds) and its
# new rate (0: no limit), for the summary's figures.
link_event() {
	echo "$1 $(date +%s.%N) $2" >>"$LINK_DIR/../link_events"
}

# The link's plan for a scenario, in the background: it changes the link
# while the stream runs.
plan_link() {
	case "$1" in
	ample) ;;
	slow | slow-dbr)
		link_rate "$SLOW_RATE" "$SLOW_QUEUE"
		link_event fall "$SLOW_RATE"
		;;
	dip)
		(
			sleep $((duration / 3))
			link_rate "$SLOW_RATE" "$SLOW_QUEUE"
			link_event fall "$SLOW_RATE"
			sleep $((duration / 3))
			link_rate 0 0
			link_event rise 0
		) &
		RUN_PIDS+=($!)
		;;
	loss) link_command "loss 2" ;;
	soak)
		# Cycles of four quarters: ample, 60 %, ample, 2 % loss; ten
		# minutes a cycle, or half the run when it is shorter than 20.
		local cycle=$((duration < 1200 ? duration / 2 : 600))
		(
			while :; do
				sleep $((cycle / 4))
				link_rate "$SLOW_RATE" "$SLOW_QUEUE"
				link_event fall "$SLOW_RATE"
				sleep $((cycle / 4))
				link_rate 0 0
				link_event rise 0
				sleep $((cycle / 4))
				link_command "loss 2"
				link_event loss 0
				sleep $((cycle / 4))
				link_command "loss 0"
				link_event clear 0
			done
		) &
		LOOP_PIDS+=($!)
		;;
	long-fat) link_rate "$LFN_RATE" "$LFN_QUEUE" ;;
	esac
}

# The streamer's resident memory (KiB), threads and open descriptors every
# 10 s while it runs, into DIR/process.tsv.
sample_process() {
	local dir="$1"
	(
		while sleep 10; do
			local pid
			for pid in $(ip netns pids "$NS_PUB" 2>/dev/null); do
				# The program, not its thread's name (libobs renames threads),
				# and not the helper it forks (a child of the same program).
				case "$(readlink "/proc/$pid/exe" 2>/dev/null)" in
				*/quarn-stream) ;;
				*) continue ;;
				esac
				local parent
				parent=$(awk '/^PPid/ {print $2}' "/proc/$pid/status" 2>/dev/null) || continue
				case "$(readlink "/proc/$parent/exe" 2>/dev/null)" in
				*/quarn-stream) continue ;;
				esac
				local rss threads fds
				rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null) || continue
				threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status" 2>/dev/null) || continue
				fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
				[ -n "$rss" ] && echo "$(date +%s.%N) $rss $threads $fds" >>"$dir/process.tsv"
			done
		done
	) &
	LOOP_PIDS+=($!)
}

scenario_delay() {
	if [ "$1" = long-fat ]; then echo "$LFN_DELAY_MS"; else echo "$DELAY_MS"; fi
}

publish() {
	local scenario="$1" publisher="$2" dir="$3"
	local url="rtmp://$SRV_IP/live"
	local limit=$((duration + 90))
	local bitrate="$BITRATE" size=1280x720
	local video_in=(-f lavfi -i "testsrc2=size=1280x720:rate=30") stream_in=()
	if [ "$scenario" = long-fat ]; then
		make_noise
		bitrate="$LFN_BITRATE" size="$LFN_SIZE"
		video_in=(-stream_loop -1 -re -i "$noise")
		stream_in=(--input "$noise")
	fi
	if [ "$publisher" = ffmpeg ]; then
		set +e
		ip netns exec "$NS_PUB" nice -n "$PUBLISHER_NICE" timeout -s INT "$limit" \
			ffmpeg -nostdin -v error -re \
			"${video_in[@]}" \
			-f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$duration" \
			-c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -b:v "${bitrate}k" \
			-maxrate "${bitrate}k" -bufsize "${bitrate}k" -g 60 \
			-c:a aac -b:a "${AUDIO}k" -f flv "$url/stream" >"$dir/publisher.log" 2>&1
		echo $? >"$dir/status"
		set -e
		return
	fi
	local flags=(--url "$url" --key stream --size "$size" --fps 30 --keyint 2
		--bitrate "$bitrate" --audio-bitrate "$AUDIO" --duration "$duration"
		"${stream_in[@]}"
		--report "$dir/report.json" --log "$dir/obs.log" --quiet)
	[ "$publisher" = loop ] && flags+=(--new-socket-loop)
	[ "$publisher" = nvenc ] && flags+=(--encoder nvenc)
	case "$scenario" in *dbr | dip | soak) flags+=(--dyn-bitrate) ;; esac
	set +e
	# A display of its own inside the namespace.
	env -u DISPLAY ip netns exec "$NS_PUB" nice -n "$PUBLISHER_NICE" \
		timeout -s INT "$limit" "$streamer" "${flags[@]}" \
		>"$dir/publisher.log" 2>&1
	echo $? >"$dir/status"
	set -e
}

run_one() {
	local scenario="$1" publisher="$2"
	local dir="$scratch/$scenario-$publisher"
	mkdir -p "$dir/link"
	echo "== $scenario / $publisher" >&2
	link_up "$dir/link" "$(scenario_delay "$scenario")"
	start_nginx "$dir"
	start_capture "$NS_SRV" srv0 "$dir/server.pcap"
	# An hour's capture at each end would be gigabytes: the soak keeps the
	# server's only.
	[ "$scenario" = soak ] || start_capture "$NS_PUB" pub0 "$dir/publisher.pcap"
	sleep 1
	plan_link "$scenario"
	sample_process "$dir"
	publish "$scenario" "$publisher" "$dir"
	sleep 1
	for pid in "${LOOP_PIDS[@]}"; do
		kill "$pid" 2>/dev/null || true
	done
	for pid in "${RUN_PIDS[@]}"; do
		kill -INT "$pid" 2>/dev/null || true
	done
	wait "${RUN_PIDS[@]}" "${LOOP_PIDS[@]}" 2>/dev/null || true
	RUN_PIDS=()
	LOOP_PIDS=()
	link_down
	python3 "$here/summarise.py" run "$scenario" "$publisher" "$dir" "$AUDIO" "$BITRATE" >>"$results"
}

for scenario in $scenarios; do
	for publisher in $publishers; do
		run_one "$scenario" "$publisher"
	done
done

[ -n "$out" ] && cp "$results" "$out"
python3 "$here/summarise.py" table "$results"
if grep -q '"scenario": "soak"' "$results"; then
	# The plot needs python3-matplotlib (Debian's, for the system's python3).
	plotter=python3
	python3 -c 'import matplotlib' 2>/dev/null || plotter=/usr/bin/python3
	mkdir -p "$plots"
	"$plotter" "$here/soak.py" plot "$results" "$plots" >&2 ||
		echo "no plot: python3-matplotlib is missing" >&2
fi
