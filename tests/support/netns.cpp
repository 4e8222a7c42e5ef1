/*
 * Moves the calling thread into a fresh network namespace, sets up its loopback through interface
 * ioctls, and then tunes that network by writing to /proc/sys or running ip, nft and tc. The first
 * attempt to enter is remembered for the whole process, and the status queries read that one
 * record. The tuning functions do not check it: they act on whatever namespace the caller is in,
 * so entering has to come first. Failures travel back as text, with an empty string for success.
 */
#include "tests/support/netns.h"

#include "tools/support/subprocess.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace quarn::test {
namespace {

// Unset means no attempt yet, an empty string means success, and other text is the failure. Being
// a function-local static, it is ready even when a namespace-scope initialiser in another source
// file asks first.
std::optional<std::string> &first_result()
{
	static std::optional<std::string> result;
	return result;
}

std::string system_error(const char *what)
{
	return std::string(what) + ": " + std::strerror(errno);
}

std::string bring_loopback_up(int mtu)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0)
		return system_error("socket");
	struct ifreq request = {};
	std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
	std::string error;
	// The MTU and the flags share a union in ifreq, so the MTU is set before the flags are read
	// over it.
	request.ifr_mtu = mtu;
	if (ioctl(fd, SIOCSIFMTU, &request) != 0)
		error = system_error("setting the loopback MTU");
	else if (ioctl(fd, SIOCGIFFLAGS, &request) != 0)
		error = system_error("reading the loopback flags");
	else {
		// SIOCSIFFLAGS replaces the whole set, hence the read first and the single bit added.
		request.ifr_flags |= IFF_UP;
		if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
			error = system_error("bringing loopback up");
	}
	close(fd);
	return error;
}

} // namespace

std::string enter_private_netns(int mtu)
{
	auto &result = first_result();
	// A repeated call returns here, so its `mtu` has no effect, and a failed first attempt is not
	// retried.
	if (result)
		return *result;
	// A new namespace starts with its loopback down. If bringing it up fails, the thread has
	// already moved and stays there.
	if (unshare(CLONE_NEWNET) != 0)
		result = system_error("unshare(CLONE_NEWNET) (a private network namespace "
				      "needs root)");
	else
		result = bring_loopback_up(mtu);
	return *result;
}

const std::string &private_netns_error()
{
	static const std::string none;
	return first_result() ? *first_result() : none;
}

bool in_test_network()
{
	return first_result() && first_result()->empty();
}

bool enter_test_network(int mtu)
{
	std::string error = enter_private_netns(mtu);
	if (!error.empty()) {
		std::fprintf(stderr,
			     "netns: %s: streaming runs on the host's loopback, without "
			     "the Ethernet MTU\n",
			     error.c_str());
		return false;
	}
	std::fprintf(stderr, "netns: in a network namespace of our own, loopback MTU %d\n",
		     loopback_mtu());
	return true;
}

int loopback_mtu()
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	struct ifreq request = {};
	std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
	int mtu = ioctl(fd, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : -1;
	close(fd);
	return mtu;
}

namespace {

std::string write_sysctl(const char *path, const std::string &value)
{
	FILE *f = std::fopen(path, "w");
	if (!f)
		return system_error(path);
	bool ok = std::fputs(value.c_str(), f) >= 0;
	// fclose comes first in the condition so that the file is closed even after a failed fputs.
	// The text is buffered, so a value the kernel rejects shows up here.
	ok = std::fclose(f) == 0 && ok;
	return ok ? "" : system_error(path);
}

} // namespace

std::string limit_tcp_buffers(int max_send_bytes, int max_receive_bytes)
{
	// Builds the "min default max" form: 65536 gives "4096 16384 65536", and 8192 gives "4096 8192
	// 8192".
	auto triple = [](int max) {
		int initial = max < 16384 ? max : 16384;
		return "4096 " + std::to_string(initial) + " " + std::to_string(max);
	};
	std::string error = write_sysctl("/proc/sys/net/ipv4/tcp_wmem", triple(max_send_bytes));
	if (error.empty())
		error = write_sysctl("/proc/sys/net/ipv4/tcp_rmem", triple(max_receive_bytes));
	return error;
}

namespace {

// Runs each command in turn; "" or what the first failing one said.
std::string run_commands(const std::vector<std::vector<std::string>> &commands)
{
	// Commands that ran before a failing one are not undone.
	for (const auto &argv : commands) {
		auto r = support::run_command(argv, std::chrono::seconds(10));
		if (r.timed_out || r.status != 0)
			return support::join_argv(argv) + " failed (" + std::to_string(r.status) +
			       "): " + r.err;
	}
	return "";
}

} // namespace

std::string raise_loopback_rto_min(int seconds)
{
	// "change" needs an existing route; the kernel adds this one when loopback comes up.
	return run_commands({{"ip", "route", "change", "table", "local", "local", "127.0.0.1", "dev",
			      "lo", "proto", "kernel", "scope", "host", "src", "127.0.0.1", "rto_min",
			      std::to_string(seconds) + "s"}});
}

std::string drop_tcp_to_port(int port)
{
	const std::string table = "quarn_drop_" + std::to_string(port);
	return run_commands({
		{"nft", "add", "table", "inet", table},
		{"nft", "add", "chain", "inet", table, "out",
		 "{ type filter hook output priority 0 ; }"},
		{"nft", "add", "rule", "inet", table, "out", "tcp", "dport", std::to_string(port),
		 "drop"},
	});
}

std::string shape_tcp_to_port(int port, int bytes_per_second, int queue_bytes)
{
	// tc counts in bits: 125000 bytes per second becomes "1000000bit".
	const std::string rate = std::to_string(bytes_per_second * 8) + "bit";
	// An earlier shaper goes first (there is none the first time).
	support::run_command({"tc", "qdisc", "del", "dev", "lo", "root"}, std::chrono::seconds(10));
	// Parents come before what hangs off them. Unmatched traffic takes the default class 1:10, and
	// the filter sends the port's segments to 1:20.
	return run_commands({
		// Segments pass the shaper one by one, as on a wire, not in the
		// 64 KiB bunches loopback hands it otherwise.
		{"ip", "link", "set", "dev", "lo", "gso_max_size", "1500", "gso_max_segs", "1"},
		{"tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10"},
		{"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate",
		 "10gbit", "quantum", "60000"},
		{"tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", rate,
		 "ceil", rate, "burst", "3028", "cburst", "3028"},
		{"tc", "qdisc", "add", "dev", "lo", "parent", "1:20", "handle", "20:", "bfifo", "limit",
		 std::to_string(queue_bytes)},
		{"tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
		 "match", "ip", "dport", std::to_string(port), "0xffff", "flowid", "1:20"},
	});
}

} // namespace quarn::test
