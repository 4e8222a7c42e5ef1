// quarn-stream: the headless HEVC streamer. Run with --help for the flags.
#include "child_guard.h"
#include "console.h"
#include "environment.h"
#include "media_file_source.h"
#include "options.h"
#include "private_display.h"
#include "report.h"
#include "stream_run.h"

#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

quarn::stream::Interrupts interrupts;

// SIGINT and SIGTERM are blocked in every thread and taken by one thread
// with sigwait: a handler would interrupt whichever thread the kernel
// picks, and libobs's threads do not all survive an interrupted wait.
// Children (nginx, Xvfb) are spawned with an empty mask of their own.
void take_interrupts_in_one_thread()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	std::thread([set] {
		for (;;) {
			int sig = 0;
			if (sigwait(&set, &sig) != 0)
				continue;
			if (++interrupts.count >= 3) {
				static const char message[] =
					"\nquarn-stream: interrupted three times, exiting now\n";
				ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
				(void)ignored;
				quarn::stream::kill_private_display();
				_exit(130);
			}
		}
	}).detach();
	// A closed pipe on stdout must not kill the run before its report.
	signal(SIGPIPE, SIG_IGN);
}

bool write_report(const std::string &path, const std::string &json)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << json;
	out.close();
	return static_cast<bool>(out);
}

} // namespace

int main(int argc, char **argv)
{
	using namespace quarn::stream;

	ParseResult parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
	if (!parsed.ok) {
		std::fprintf(stderr, "quarn-stream: %s\n", parsed.error.c_str());
		return 2;
	}
	const StreamOptions &options = parsed.options;
	if (options.help) {
		std::fputs(help_text().c_str(), stdout);
		return 0;
	}
	if (!options.input.empty()) {
		std::string why = probe_media_file(options.input);
		if (!why.empty()) {
			std::fprintf(stderr, "quarn-stream: --input '%s': %s\n", options.input.c_str(),
				     why.c_str());
			return 2;
		}
	}

	std::string env_error;
	reexec_with_platform_libs(argv, &env_error);
	if (!env_error.empty())
		std::fprintf(stderr, "quarn-stream: warning: %s\n", env_error.c_str());

	if (!start_child_guard())
		std::fprintf(stderr, "quarn-stream: warning: no guard for the servers it starts\n");
	take_interrupts_in_one_thread();
	std::string display_error;
	bool own_display = false;
	if (!ensure_private_display(&display_error, &own_display)) {
		std::fprintf(stderr, "quarn-stream: %s\n", display_error.c_str());
		return 1;
	}
	if (own_display && !options.quiet)
		std::printf("no DISPLAY: started Xvfb on %s\n", std::getenv("DISPLAY"));
	Console console(stdout, isatty(STDOUT_FILENO) == 1, options.quiet);
	StreamReport report = run_stream(options, console, interrupts);

	std::fputs(report.summary().c_str(), stdout);
	std::fflush(stdout);
	int status = report.ok ? 0 : report.interrupted ? 130 : 1;
	if (!options.report_path.empty() && !write_report(options.report_path, report.to_json())) {
		std::fprintf(stderr, "quarn-stream: cannot write the report to %s\n",
			     options.report_path.c_str());
		status = 1;
	}
	if (!report.ok) {
		std::string line = report.failure.empty() ? "the stream did not end cleanly" : report.failure;
		if (!report.last_error.empty())
			line += ": " + report.last_error;
		std::fprintf(stderr, "quarn-stream: %s\n", line.c_str());
	}
	if (report.output_stuck) {
		// libobs still waits on the output: end without its teardown.
		std::fflush(nullptr);
		kill_private_display();
		_exit(status);
	}
	return status;
}
