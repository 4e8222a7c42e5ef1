# The emulated WAN between a publisher and a server namespace, sourced by
# run.sh. This kernel has no netem, so the link is a vde_switch hub on one
# tap device and a wirefilter between the hub and a second tap device, in a
# namespace of its own; each tap sits on a bridge with one end of a veth pair
# whose other end is in the publisher's or the server's namespace:
#
#   pub: veth 10.77.0.1 -- [brp: tapp] vde_switch hub ~ wirefilter ~ [brs: taps] -- veth 10.77.0.2 :srv
#
# wirefilter delays both directions and limits the publisher-to-server
# direction (LR) to a bandwidth with a bounded queue; its management socket
# changes those while a stream runs. Everything made is recorded and removed
# by link_down, which run.sh calls from its exit trap.

LINK_TAG="qwan$$"
NS_PUB="${LINK_TAG}pub"
NS_SRV="${LINK_TAG}srv"
NS_LINK="${LINK_TAG}link"
PUB_IP=10.77.0.1
SRV_IP=10.77.0.2
LINK_PIDS=()

# link_up DIR DELAY_MS: the namespaces, the devices and the two link
# processes; the link starts without a bandwidth limit.
link_up() {
	local dir="$1" delay="$2"
	LINK_DIR="$dir"
	ip netns add "$NS_PUB"
	ip netns add "$NS_SRV"
	ip netns add "$NS_LINK"
	for ns in "$NS_PUB" "$NS_SRV" "$NS_LINK"; do
		ip -n "$ns" link set lo up
	done
	ip link add pub0 netns "$NS_PUB" type veth peer name publ netns "$NS_LINK"
	ip link add srv0 netns "$NS_SRV" type veth peer name srvl netns "$NS_LINK"
	ip -n "$NS_PUB" addr add "$PUB_IP/24" dev pub0
	ip -n "$NS_SRV" addr add "$SRV_IP/24" dev srv0
	local L=(ip netns exec "$NS_LINK")
	"${L[@]}" ip tuntap add tapp mode tap
	"${L[@]}" ip tuntap add taps mode tap
	"${L[@]}" ip link add brp type bridge
	"${L[@]}" ip link add brs type bridge
	"${L[@]}" ip link set publ master brp
	"${L[@]}" ip link set tapp master brp
	"${L[@]}" ip link set srvl master brs
	"${L[@]}" ip link set taps master brs
	for dev in tapp taps brp brs publ srvl; do
		"${L[@]}" ip link set "$dev" up
	done
	ip -n "$NS_PUB" link set pub0 up
	ip -n "$NS_SRV" link set srv0 up
	# No ARP through the emulated link.
	local pub_mac srv_mac
	pub_mac=$(ip -n "$NS_PUB" -br link show pub0 | awk '{print $3}')
	srv_mac=$(ip -n "$NS_SRV" -br link show srv0 | awk '{print $3}')
	ip -n "$NS_PUB" neigh replace "$SRV_IP" lladdr "$srv_mac" dev pub0 nud permanent
	ip -n "$NS_SRV" neigh replace "$PUB_IP" lladdr "$pub_mac" dev srv0 nud permanent

	"${L[@]}" vde_switch --daemon --hub --tap tapp --sock "$dir/hub" \
		--pidfile "$dir/hub.pid" </dev/null >"$dir/hub.log" 2>&1
	# The daemon writes its pid file after it has forked.
	for _ in $(seq 50); do
		[ -s "$dir/hub.pid" ] && break
		sleep 0.1
	done
	LINK_PIDS+=("$(cat "$dir/hub.pid")")
	# wirefilter reads its console from stdin: a pipe that stays open.
	"${L[@]}" setsid -f sh -c "echo \$\$ >'$dir/wire.sh.pid'; sleep infinity | \
		wirefilter -v '$dir/hub:tap://taps' -d $delay -M '$dir/wire.mgmt' \
		--pidfile '$dir/wire.pid'" </dev/null >"$dir/wire.log" 2>&1
	for _ in $(seq 50); do
		[ -S "$dir/wire.mgmt" ] && [ -s "$dir/wire.pid" ] && break
		sleep 0.1
	done
	LINK_PIDS+=("$(cat "$dir/wire.pid")")
	# The sleep that feeds wirefilter's console.
	LINK_PIDS+=($(pgrep -s "$(cat "$dir/wire.sh.pid")" -x sleep || true))
}

# link_command TEXT: one management command to wirefilter ("bandwidth
# LR187500", "chanbufsize LR46875", "loss 2", ...); fails when refused.
link_command() {
	python3 - "$LINK_DIR/wire.mgmt" "$1" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.settimeout(2)
s.sendall(sys.argv[2].encode() + b"\n")
reply, deadline = b"", time.time() + 2
# The banner and the prompt, then a status line "1000 Success" or an error.
while time.time() < deadline and b"1000 Success" not in reply:
    try:
        chunk = s.recv(4096)
    except OSError:
        break
    if not chunk:
        break
    reply += chunk
    if any(code in reply for code in (b"\n1001 ", b"\n1002 ", b"\n1003 ")):
        break
s.close()
if b"1000 Success" not in reply:
    sys.exit("wirefilter refused %r: %r" % (sys.argv[2], reply.decode(errors="replace")))
PY
}

# link_rate BYTES_PER_S QUEUE_BYTES: the publisher-to-server bandwidth (0:
# none) and the link's queue.
link_rate() {
	link_command "bandwidth LR$1"
	link_command "chanbufsize LR$2"
}

link_down() {
	local pid
	for pid in "${LINK_PIDS[@]}"; do
		kill "$pid" 2>/dev/null || true
	done
	for ns in "$NS_PUB" "$NS_SRV" "$NS_LINK"; do
		ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
	done
	sleep 0.2
	for ns in "$NS_PUB" "$NS_SRV" "$NS_LINK"; do
		ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
		ip netns del "$ns" 2>/dev/null || true
	done
	LINK_PIDS=()
}
