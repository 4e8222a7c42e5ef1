// Runs the quarn-stream program of the build tree and reads its JSON report.
#pragma once

#include <obs-data.h>

#include "support/files.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarn::stream_test {

inline std::string streamer_binary()
{
	const char *build = std::getenv("QUARN_BUILD_DIR");
	return std::string(build ? build : ".") + "/bin/quarn-stream";
}

// The parsed report; null members read as 0, false or "".
class Report {
public:
	explicit Report(const std::string &json) : m_data(obs_data_create_from_json(json.c_str())) {}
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

struct StreamerResult {
	int status = -1;
	bool timed_out = false;
	std::string out, err;
	std::unique_ptr<Report> report; // when --report was written
};

// Runs quarn-stream with `args` plus "--report <dir>/report.json".
inline StreamerResult run_streamer(std::vector<std::string> args, std::chrono::seconds timeout,
				   const std::map<std::string, std::string> &env = {})
{
	support::TempDir dir("quarn-streamer-run");
	auto report_path = dir / "report.json";
	std::vector<std::string> argv = {streamer_binary()};
	argv.insert(argv.end(), args.begin(), args.end());
	argv.push_back("--report");
	argv.push_back(report_path.string());
	auto r = support::run_command(argv, timeout, env);
	StreamerResult result;
	result.status = r.status;
	result.timed_out = r.timed_out;
	result.out = r.out;
	result.err = r.err;
	std::error_code ec;
	if (std::filesystem::exists(report_path, ec))
		result.report = std::make_unique<Report>(support::read_text_file(report_path));
	return result;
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
