// quarn-publish: publishes an FLV file in real time through the stream
// output's RTMP client, as `ffmpeg -re -i in.flv -c copy -f flv URL` does.
//
//   quarn-publish --url URL --key KEY [--new-socket-loop] FILE.flv
//
// With --new-socket-loop the bytes go through the output's write buffer and
// socket thread instead of its plain send path. Ends with one summary line:
// the stop code and what was sent. Exit status: 0 when the stream ended
// without an error, 1 when it failed, 2 for a bad command line or file,
// 130 when interrupted.
#include "flv_file.h"
#include "publisher.h"

#include "socket_compat.h"

#include <util/base.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

using namespace quarn::publish;

namespace {

std::atomic<bool> interrupted{false};

void on_interrupt(int)
{
	interrupted = true;
}

// The library's lines on the standard error stream, without debug lines; the
// output's record here belongs to no host output, so its lines lose the
// prefix that would name one.
void log_line(int level, const char *format, va_list args, void *)
{
	if (level > LOG_INFO)
		return;
	char text[4096];
	std::vsnprintf(text, sizeof(text), format, args);
	const char *body = text;
	static const char prefix[] = "[rtmp stream: '(null)'] ";
	if (std::strncmp(body, prefix, sizeof(prefix) - 1) == 0)
		body += sizeof(prefix) - 1;
	std::fprintf(stderr, "%s%s\n", level <= LOG_WARNING ? "warning: " : "", body);
}

int usage(const char *why)
{
	if (why)
		std::fprintf(stderr, "quarn-publish: %s\n", why);
	std::fprintf(stderr,
		     "usage: quarn-publish --url URL --key KEY [--new-socket-loop] FILE.flv\n");
	return 2;
}

const char *scheme_of(const std::string &url)
{
	static std::string scheme;
	size_t end = url.find("://");
	scheme = end == std::string::npos ? "?" : url.substr(0, end);
	return scheme.c_str();
}

} // namespace

int main(int argc, char **argv)
{
	PublishOptions options;
	std::string path;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		if ((arg == "--url" || arg == "--key") && i + 1 < argc) {
			(arg == "--url" ? options.url : options.key) = argv[++i];
		} else if (arg == "--new-socket-loop") {
			options.socket_loop = true;
		} else if (arg == "--help" || arg == "-h") {
			usage(nullptr);
			return 0;
		} else if (!arg.empty() && arg[0] == '-') {
			return usage(("unknown option " + arg).c_str());
		} else if (path.empty()) {
			path = arg;
		} else {
			return usage("more than one file given");
		}
	}
	if (options.url.empty() || options.key.empty() || path.empty())
		return usage("--url, --key and a file are needed");

	FlvFile file;
	std::string error;
	if (!read_flv_file(path, file, error)) {
		std::fprintf(stderr, "quarn-publish: %s\n", error.c_str());
		return 2;
	}

	base_set_log_handler(log_line, nullptr);
	WSADATA wsa;
	WSAStartup(0x0202, &wsa);
	std::signal(SIGINT, on_interrupt);
	std::signal(SIGTERM, on_interrupt);

	PublishResult r = publish_file(options, file, interrupted);
	WSACleanup();

	double kbps = r.seconds > 0 ? (double)r.bytes_sent * 8 / 1000 / r.seconds : 0;
	std::printf("quarn-publish: stop code %d (%s): %zu of %zu tags, %llu bytes in %.1f s "
		    "(%.0f kbit/s), last tag %.1f s late, %s, %s%s%s\n",
		    r.stop_code, stop_code_name(r.stop_code), r.tags_sent, file.tags.size(),
		    (unsigned long long)r.bytes_sent, r.seconds, kbps, r.late_seconds,
		    scheme_of(options.url), options.socket_loop ? "socket loop" : "plain send path",
		    r.error.empty() ? "" : ": ", r.error.c_str());
	std::fflush(stdout);
	if (interrupted)
		return 130;
	return r.stop_code == 0 ? 0 : 1;
}
