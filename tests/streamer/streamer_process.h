// Runs the quarn-stream program of the build tree and reads its JSON report.
#pragma once

#include <gtest/gtest.h>
#include <obs-data.h>

#include "tools/support/files.h"
#include "tools/support/subprocess.h"
#include "tools/support/temp_dir.h"
#include "host/host.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarn::stream_test {

inline std::string streamer_binary()
{
	return quarn::host::build_dir() + "/bin/quarn-stream";
}

// The parsed report; null members read as 0, false or "".
class Report {
public:
	explicit Report(const std::string &json) : m_data(obs_data_create_from_json(json.c_str()))
	{
	}
	~Report() { obs_data_release(m_data); }
	Report(const Report &) = delete;
	Report &operator=(const Report &) = delete;

	bool valid() const { return m_data != nullptr; }
	obs_data_t *data() const { return m_data; }
	bool has(const char *key) const { return m_data && obs_data_has_user_value(m_data, key); }
	bool boolean(const char *key) const { return obs_data_get_bool(m_data, key); }
	long long integer(const char *key) const { return obs_data_get_int(m_data, key); }
	double number(const char *key) const { return obs_data_get_double(m_data, key); }
	std::string text(const char *key) const
	{
		const char *t = obs_data_get_string(m_data, key);
		return t ? t : "";
	}

	// The recording check of stream `index`, or null.
	obs_data_t *recording_stream(size_t index) const
	{
		obs_data_t *rec = obs_data_get_obj(m_data, "recording");
		if (!rec)
			return nullptr;
		obs_data_array_t *streams = obs_data_get_array(rec, "streams");
		obs_data_t *item = streams && index < obs_data_array_count(streams)
					   ? obs_data_array_item(streams, index)
					   : nullptr;
		obs_data_array_release(streams);
		obs_data_release(rec);
		if (item)
			m_items.emplace_back(item);
		return item;
	}

private:
	struct Release {
		void operator()(obs_data_t *d) const { obs_data_release(d); }
	};
	obs_data_t *m_data;
	mutable std::vector<std::unique_ptr<obs_data_t, Release>> m_items;
};

// The last `count` lines of `text`.
inline std::string last_lines(const std::string &text, size_t count)
{
	size_t at = text.size();
	if (at > 0 && text[at - 1] == '\n')
		at--; // the last line's own end
	for (size_t n = 0; n < count; n++) {
		size_t nl = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
		if (nl == std::string::npos)
			return text;
		at = nl;
	}
	return text.substr(at + 1);
}

// Every thread's stack of a running process, by gdb (when installed).
inline std::string thread_stacks(pid_t pid)
{
	try {
		auto r = support::run_command({"gdb", "-batch", "-nx", "-p", std::to_string(pid),
					       "-ex", "thread apply all bt"},
					      std::chrono::seconds(60));
		if (r.timed_out)
			return "gdb did not finish within 60 s\n" + r.out;
		return r.out.empty() ? "gdb printed nothing: " + r.err : r.out;
	} catch (const std::exception &e) {
		return std::string("no stacks (is gdb installed?): ") + e.what() + "\n";
	}
}

struct StreamerResult {
	int status = -1;
	bool timed_out = false;
	// For one that did not end: its threads' stacks and its output's tails.
	std::string hang_report;
	std::string out, err;
	std::string report_text;
	std::unique_ptr<Report> report; // when --report was written
};

struct StreamerOptions {
	std::map<std::string, std::string> env;
	std::vector<std::string> unset_env;
	std::filesystem::path stdout_path; // empty: a file of the run's own
	std::filesystem::path stdin_path;  // empty: /dev/null
	bool report = true;                // add "--report <dir>/report.json"
};

// A running quarn-stream with "--report <dir>/report.json" added to `args`
// (unless the options say otherwise);
// stdout and stderr go to files in the same private directory.
class Streamer {
public:
	Streamer(std::vector<std::string> args, StreamerOptions options = {})
	    : m_dir("quarn-streamer-run")
	{
		std::vector<std::string> argv = {streamer_binary()};
		argv.insert(argv.end(), args.begin(), args.end());
		if (options.report) {
			argv.push_back("--report");
			argv.push_back(report_path().string());
		}
		if (!options.stdout_path.empty())
			m_stdout = options.stdout_path;
		m_process = std::make_unique<support::Subprocess>(support::SubprocessOptions{
			.argv = argv,
			.env = options.env,
			.unset_env = options.unset_env,
			.stdout_path = stdout_path(),
			.stderr_path = stderr_path(),
			.stdin_path = options.stdin_path,
		});
	}

	support::Subprocess &process() { return *m_process; }
	std::filesystem::path report_path() const { return m_dir / "report.json"; }
	std::filesystem::path stdout_path() const
	{
		return m_stdout.empty() ? m_dir / "stdout" : m_stdout;
	}
	std::filesystem::path stderr_path() const { return m_dir / "stderr"; }
	const std::filesystem::path &dir() const { return m_dir.path(); }

	// Waits for the end. One that does not end by `timeout` is a test
	// failure that says what it was doing (its threads' stacks, the tails
	// of its output), and is killed.
	StreamerResult finish(std::chrono::seconds timeout)
	{
		StreamerResult result;
		auto status = m_process->wait_for(timeout);
		if (!status) {
			result.timed_out = true;
			result.hang_report = describe_hang(timeout);
			ADD_FAILURE() << result.hang_report;
			m_process->kill();
		}
		result.status = status.value_or(-1);
		if (m_stdout.empty())
			result.out = support::read_text_file(stdout_path());
		result.err = support::read_text_file(stderr_path());
		std::error_code ec;
		if (std::filesystem::exists(report_path(), ec)) {
			result.report_text = support::read_text_file(report_path());
			result.report = std::make_unique<Report>(result.report_text);
		}
		return result;
	}

private:
	std::string describe_hang(std::chrono::seconds timeout)
	{
		std::ostringstream out;
		out << "quarn-stream (pid " << m_process->pid() << ") did not end within "
		    << timeout.count() << " s\n--- its threads:\n"
		    << thread_stacks(m_process->pid()) << "--- the end of its standard output:\n"
		    << last_lines(support::read_text_file(stdout_path()), 40)
		    << "\n--- the end of its standard error:\n"
		    << last_lines(support::read_text_file(stderr_path()), 40) << "\n";
		return out.str();
	}

	support::TempDir m_dir;
	std::filesystem::path m_stdout;
	std::unique_ptr<support::Subprocess> m_process;
};

// Runs quarn-stream with `args` (and a report) to its end.
inline StreamerResult run_streamer(std::vector<std::string> args, std::chrono::seconds timeout,
				   StreamerOptions options = {})
{
	Streamer streamer(std::move(args), std::move(options));
	return streamer.finish(timeout);
}

// Waits until `path` holds `text`; false after `timeout`.
inline bool wait_for_text(const std::filesystem::path &path, const std::string &text,
			  std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (std::chrono::steady_clock::now() < deadline) {
		std::error_code ec;
		if (std::filesystem::exists(path, ec) &&
		    support::read_text_file(path).find(text) != std::string::npos)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return false;
}

} // namespace quarn::stream_test
