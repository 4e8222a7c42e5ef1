// A network of the test program's own: the process moves into a new network
// namespace whose loopback has an Ethernet MTU, so that segments are 1460
// bytes and the kernel's buffers behave as on a real link instead of taking
// megabytes in 64 KiB segments. Servers and programs started afterwards
// (nginx, the Python server, node, the streamer) inherit it; the namespace
// ends with the process, so nothing is left behind.
//
// Enter it before any thread starts (a namespace change reaches only the
// calling thread and what it starts later): from a namespace-scope
// initialiser placed ahead of install_host_environment, or first in main.
#pragma once

#include <string>

namespace quarn::test {

constexpr int kEthernetMtu = 1500;

// Moves the calling thread into a new network namespace and brings its
// loopback up with `mtu`. Answers "" or why it failed (it needs root).
// Calling it again answers the first result.
std::string enter_private_netns(int mtu = kEthernetMtu);

// The result of the first enter_private_netns (empty before any call).
const std::string &private_netns_error();

// enter_private_netns for programs that go on without it: true inside the
// namespace; otherwise it says plainly on the standard error stream that the
// program runs on the host's loopback, without the Ethernet MTU.
bool enter_test_network(int mtu = kEthernetMtu);

// Whether the program runs in a namespace that enter_private_netns made.
bool in_test_network();

// The loopback's MTU as the calling process sees it, or -1.
int loopback_mtu();

// Caps the kernel's TCP buffers inside the namespace (the largest send and
// receive buffer autotuning may reach), as a modest link's bandwidth-delay
// product would: loopback's near-zero delay otherwise lets them grow to
// megabytes that hide a throttled link. Answers "" or why not.
std::string limit_tcp_buffers(int max_send_bytes, int max_receive_bytes);

// Raises the minimum retransmission time-out of connections to 127.0.0.1
// inside the namespace to `seconds` (the route's rto_min). The kernel's
// probe timer, which sends a segment held back by a "more follows" hint
// once that time-out passes with nothing else in flight, then waits longer
// than any test: a held segment leaves only when the sender pushes it.
// Answers "" or why not.
std::string raise_loopback_rto_min(int seconds);

// Drops every TCP segment sent to `port` inside the namespace (nftables),
// so that a connection attempt to it gets no answer and times out. Answers
// "" or why not.
std::string drop_tcp_to_port(int port);

// Shapes the TCP segments sent to `port` inside the namespace to
// `bytes_per_second` of frames, queued up to `queue_bytes` and dropped
// beyond (a slow uplink with its buffer); every other packet, the peer's
// acknowledgements among them, passes at loopback's pace. A later call
// replaces the shaper. Answers "" or why not.
std::string shape_tcp_to_port(int port, int bytes_per_second, int queue_bytes);

} // namespace quarn::test
