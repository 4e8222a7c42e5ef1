// quarn-stream: the headless HEVC streamer. Run with --help for the flags.
#include "child_guard.h"
#include "console.h"
#include "environment.h"
#include "input_checks.h"
#include "log_route.h"
#include "media_input.h"
#include "module_list.h"
#include "options.h"
#include "private_display.h"
#include "report.h"
#include "stdio_capture.h"
#include "stream_run.h"

#include <obs.h>
#include <pthread.h>

extern "C" {
#include <libavutil/log.h>
}

#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

quarn::stream::Interrupts interrupts;

sigset_t interrupt_signals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	return set;
}

// SIGINT and SIGTERM are blocked in every thread and taken by one thread
// with sigwait: a handler would interrupt whichever thread the kernel
// picks, and libobs's threads do not all survive an interrupted wait. So
// they are blocked before the first thread starts. Children (nginx, Xvfb)
// are spawned with an empty mask of their own.
void block_interrupts()
{
	sigset_t set = interrupt_signals();
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_interrupts_in_one_thread(int terminal_err)
{
	sigset_t set = interrupt_signals();
	std::thread([set, terminal_err] {
		for (;;) {
			int sig = 0;
			if (sigwait(&set, &sig) != 0)
				continue;
			if (++interrupts.count >= 3) {
				static const char message[] =
					"\nquarn-stream: interrupted three times, exiting now\n";
				ssize_t ignored = write(terminal_err, message, sizeof(message) - 1);
				(void)ignored;
				quarn::stream::kill_private_display();
				_exit(130);
			}
		}
	}).detach();
	// A closed pipe on stdout must not kill the run before its report.
	signal(SIGPIPE, SIG_IGN);
}

bool write_report(const std::string &path, const std::string &json, std::FILE *out,
		  std::string *why)
{
	if (path == "-") {
		bool ok = std::fputs(json.c_str(), out) >= 0 && std::fputc('\n', out) != EOF &&
			  std::fflush(out) == 0;
		if (!ok)
			*why = "standard output is closed";
		return ok;
	}
	std::ofstream file(path, std::ios::binary | std::ios::trunc);
	file << json;
	file.close();
	if (!file)
		*why = "cannot write " + path;
	return static_cast<bool>(file);
}

int refuse(const std::string &line)
{
	std::fprintf(stderr, "quarn-stream: %s\n", line.c_str());
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	using namespace quarn::stream;
	const auto began = std::chrono::steady_clock::now();
	// One malloc arena for every thread. The encoders' libraries make
	// their big working sets on whatever thread opens them (the module's
	// probe at load, the stream's encoder, and the Media SDK runtime opens
	// libx265 anew at every IDR picture on the encoding thread); with an
	// arena per thread each one keeps what its last encoder freed, and the
	// process grows by a working set per thread that ever opened one.
	// Small allocations stay per thread (glibc's thread cache).
	mallopt(M_ARENA_MAX, 1);

	ParseResult parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
	if (!parsed.ok)
		return refuse(parsed.error);
	const StreamOptions &options = parsed.options;
	if (options.help) {
		std::fputs(help_text().c_str(), stdout);
		return 0;
	}
	if (options.version) {
		std::printf("%s (libobs %s)\n", version_text().c_str(), obs_get_version_string());
		return 0;
	}
	if (std::string why = check_environment(options); !why.empty())
		return refuse(why);
	// libavformat's notes while the input is opened would come before the
	// streamer's own line; its reason is in that line.
	av_log_set_level(options.verbose ? AV_LOG_INFO : AV_LOG_QUIET);
	// Files are opened now to refuse a bad one at once (and again after the
	// re-execution below); standard input only once, after it.
	auto open_input = [&](std::string *why) -> std::unique_ptr<MediaInput> {
		MediaInputConfig config;
		config.path = options.input;
		config.format = options.input_format;
		config.options = options.input_options;
		config.width = options.width;
		config.height = options.height;
		config.fps = options.fps;
		return MediaInput::open(config, why);
	};
	if (!options.input.empty() && !options.input_is_stdin()) {
		std::string why;
		if (!open_input(&why))
			return refuse("--input '" + options.input + "': " + why);
	}

	std::string env_error;
	reexec_with_platform_libs(argv, &env_error);

	std::unique_ptr<MediaInput> input;
	if (!options.input.empty()) {
		std::string why;
		input = open_input(&why);
		if (!input)
			return refuse("--input '" + options.input + "': " + why);
	}

	bool guarded = start_child_guard();
	block_interrupts();
	// From here on the libraries' own prints go to the log, not the
	// terminal; the streamer prints through the capture's copies.
	StdioCapture capture;
	std::string capture_error;
	bool captured = capture.start(&capture_error);
	// With the report on standard output, everything else goes to standard
	// error.
	std::FILE *out = options.report_to_stdout() ? capture.err() : capture.out();
	std::FILE *err = capture.err();
	bool live =
		options.report_to_stdout() ? isatty(fileno(err)) == 1 : capture.out_is_terminal();
	Console console(out, err, live, options.quiet);
	LogRoute log(console, options);
	capture.set_sink([&log](const std::string &line) { log.printed_line(line); });
	take_interrupts_in_one_thread(fileno(err));

	if (!env_error.empty())
		console.error("quarn-stream: warning: " + env_error);
	if (!guarded)
		console.error("quarn-stream: warning: no guard for the servers it starts");
	if (!captured)
		console.error("quarn-stream: warning: the libraries' own output stays on the "
			      "terminal: " +
			      capture_error);
	if (log.file_failed())
		console.error("quarn-stream: cannot write the log file " + options.log_path);

	std::string display_error;
	bool own_display = false;
	if (!ensure_private_display(&display_error, &own_display)) {
		console.error("quarn-stream: " + display_error);
		return 1;
	}
	if (options.list_modules) {
		int status = list_modules(out, err);
		capture.stop();
		return status;
	}
	if (own_display && !options.quiet)
		console.message(std::string("no DISPLAY: started Xvfb on ") +
				std::getenv("DISPLAY"));
	// The summary, the report and the last line; the exit status. Also run
	// by the teardown's guard when libobs does not shut down in time.
	auto conclude = [&](const StreamReport &report) {
		std::fputs(report.summary().c_str(), out);
		std::fflush(out);
		int status = report.ok ? 0 : report.interrupted ? 130 : 1;
		if (!options.report_path.empty()) {
			std::string why;
			if (!write_report(options.report_path, report.to_json(), capture.out(),
					  &why)) {
				console.error("quarn-stream: cannot write the report: " + why);
				status = 1;
			}
		}
		if (!report.ok) {
			std::string line = report.failure.empty() ? "the stream did not end cleanly"
								  : report.failure;
			if (!report.cause_text.empty())
				line = report.cause_text.substr(0, report.cause_text.find('\n'));
			else if (!report.last_error.empty())
				line += ": " + report.last_error;
			console.error("quarn-stream: " + line);
		}
		capture.stop();
		return status;
	};
	StreamReport report =
		run_stream(options, console, log, interrupts, std::move(input), began, conclude);
	int status = conclude(report);
	if (report.output_stuck) {
		// libobs still waits on the output: end without its teardown.
		std::fflush(nullptr);
		kill_private_display();
		_exit(status);
	}
	return status;
}
