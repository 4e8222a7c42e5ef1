// throttle-proxy: the tests' throttling proxy as a command for trying a
// stream on a bad link by hand.
//
//   throttle-proxy --upstream HOST:PORT [--listen PORT] [--rate BYTES_PER_S]
//                  [--rate-to-client BYTES_PER_S] [--buffer BYTES]
//
// Prints the port it listens on (127.0.0.1), then takes commands on its
// standard input, one a line: rate N, rate-to-client N, stall MS, pause,
// resume, reset, close, stats, quit (or end of input).
#include "tools/throttle-proxy/throttle_proxy.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

using namespace quarn::support;

namespace {

// Returns the exit status for bad arguments, so callers can return it directly; failures while
// running give 1.
int usage()
{
	std::fprintf(
		stderr,
		"usage: throttle-proxy --upstream HOST:PORT [--listen PORT] [--rate BYTES_PER_S]\n"
		"                      [--rate-to-client BYTES_PER_S] [--buffer BYTES]\n"
		"commands on stdin: rate N | rate-to-client N | stall MS | pause | resume |\n"
		"                   reset | close | stats | quit\n");
	return 2;
}

// Accepts a decimal number only if it fills the whole text and is not negative: "12" passes, while
// "", "12x" and "-1" fail. The output is written even on failure, so use it only after a true
// result.
bool parse_number(const std::string &text, long long &out)
{
	char *end = nullptr;
	out = std::strtoll(text.c_str(), &end, 10);
	return !text.empty() && end && *end == '\0' && out >= 0;
}

void print_stats(const ThrottleProxy &proxy)
{
	std::printf("to_server %llu bytes, to_client %llu bytes, %zu accepted, %zu open\n",
		    static_cast<unsigned long long>(proxy.bytes_forwarded(Direction::to_server)),
		    static_cast<unsigned long long>(proxy.bytes_forwarded(Direction::to_client)),
		    proxy.connections_accepted(), proxy.open_connections());
}

} // namespace

int main(int argc, char **argv)
{
	ThrottleProxyOptions options;
	long long rate = 0, rate_to_client = 0;
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		// Each option takes a value, so a last argument standing alone is an error.
		if (i + 1 >= argc)
			return usage();
		const std::string value = argv[++i];
		long long n = 0;
		if (arg == "--upstream") {
			// Splits at the last colon. The host is not checked here: connect_upstream needs a
			// numeric IPv4 address, and anything else shows up as clients being reset.
			const size_t colon = value.rfind(':');
			if (colon == std::string::npos ||
			    !parse_number(value.substr(colon + 1), n) || n > 65535)
				return usage();
			options.upstream_host = value.substr(0, colon);
			options.upstream_port = static_cast<int>(n);
		} else if (arg == "--listen" && parse_number(value, n) && n <= 65535) {
			options.listen_port = static_cast<int>(n);
		} else if (arg == "--rate" && parse_number(value, n)) {
			rate = n;
		} else if (arg == "--rate-to-client" && parse_number(value, n)) {
			rate_to_client = n;
		} else if (arg == "--buffer" && parse_number(value, n) && n <= (1 << 30)) {
			options.socket_buffer_bytes = static_cast<int>(n);
		} else {
			return usage();
		}
	}
	// Zero means --upstream was not given; an explicit port 0 is refused the same way.
	if (options.upstream_port == 0)
		return usage();

	try {
		ThrottleProxy proxy(options);
		// Set before the port is printed, so a client that waits for that line meets the limits
		// from its first byte. A rate left at 0 means no limit.
		proxy.set_bandwidth(Direction::to_server, static_cast<uint64_t>(rate));
		proxy.set_bandwidth(Direction::to_client, static_cast<uint64_t>(rate_to_client));
		std::printf("listening on 127.0.0.1:%d, forwarding to %s:%d\n", proxy.port(),
			    options.upstream_host.c_str(), options.upstream_port);
		// Output to a pipe is buffered, and a script waiting for the port would not see it without
		// the flush.
		std::fflush(stdout);

		std::string line;
		while (std::getline(std::cin, line)) {
			// A missing argument leaves arg empty, which parse_number refuses, so a bare "rate"
			// ends up as an unknown command. Blank lines are ignored.
			std::istringstream in(line);
			std::string cmd, arg;
			in >> cmd >> arg;
			long long n = 0;
			if (cmd == "rate" && parse_number(arg, n)) {
				proxy.set_bandwidth(Direction::to_server, static_cast<uint64_t>(n));
			} else if (cmd == "rate-to-client" && parse_number(arg, n)) {
				proxy.set_bandwidth(Direction::to_client, static_cast<uint64_t>(n));
			} else if (cmd == "stall" && parse_number(arg, n)) {
				proxy.stall(std::chrono::milliseconds(n));
			} else if (cmd == "pause") {
				proxy.pause_client_reads(true);
			} else if (cmd == "resume") {
				// Undoes both pause and stall; the rates stay as they are.
				proxy.pause_client_reads(false);
				proxy.end_stall();
			} else if (cmd == "reset") {
				proxy.reset_all();
			} else if (cmd == "close") {
				proxy.close_all();
			} else if (cmd == "stats") {
				print_stats(proxy);
			} else if (cmd == "quit") {
				break;
			} else if (!cmd.empty()) {
				std::printf("unknown command: %s\n", line.c_str());
			}
			std::fflush(stdout);
		}
		// Reached by quit and by end of input alike, while the proxy still exists. Leaving the
		// block then closes the connections and joins the threads.
		print_stats(proxy);
	} catch (const std::exception &e) {
		// Reports, for example, a listening port that could not be opened by the constructor.
		std::fprintf(stderr, "throttle-proxy: %s\n", e.what());
		return 1;
	}
	return 0;
}
