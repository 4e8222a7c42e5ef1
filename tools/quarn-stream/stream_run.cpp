#include "stream_run.h"

#include "child_guard.h"
#include "elapsed.h"
#include "environment.h"
#include "local_server.h"
#include "private_display.h"
#include "stream_host.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace quarn::stream {
namespace {

void copy_recordings(const std::filesystem::path &from, const std::string &to, Console &console)
{
	std::error_code ec;
	std::filesystem::create_directories(to, ec);
	for (const auto &entry : std::filesystem::directory_iterator(from, ec)) {
		std::filesystem::copy_file(entry.path(),
					   std::filesystem::path(to) / entry.path().filename(),
					   std::filesystem::copy_options::overwrite_existing, ec);
		if (ec)
			console.error("cannot keep " + entry.path().filename().string() + ": " +
				      ec.message());
	}
}

// The local server's recording against what the output counted: every
// frame written to the connection, and nothing else.
// With the test pattern and the tone, picture and sound are lined up too.
void check_local_recording(StreamReport &report, LocalServer &server, VideoPackaging asked,
			   std::vector<std::string> names, bool sync_marks)
{
	// What the connection settled on decides what the server holds: the
	// packaging "auto" picked, and with multitrack every track in the
	// key's stream.
	VideoPackaging packaging = asked;
	if (!report.negotiated_packaging.empty())
		packaging = report.negotiated_packaging == "enhanced" ? VideoPackaging::enhanced
								       : VideoPackaging::codec12;
	bool multitrack = report.negotiated_audio_tracks == "multitrack";
	if (multitrack)
		names.resize(1);
	std::vector<std::pair<std::string, std::filesystem::path>> files;
	for (const std::string &name : names)
		files.emplace_back(name, server.recording(name));
	report.recording = check_recordings(files, packaging, sync_marks);
	auto &video = report.recording->streams.front();
	if (multitrack && video.found && video.audio_track_count != report.tracks)
		video.problems.push_back(std::to_string(report.tracks) +
					 " audio tracks streamed in one stream, " +
					 std::to_string(video.audio_track_count) + " recorded");
	if (video.found && video.video_frames != report.frames_sent)
		video.problems.push_back(std::to_string(report.frames_sent) +
					 " video frames written to the connection, " +
					 std::to_string(video.video_frames) + " recorded");
	if (!report.recording->ok() && report.failure.empty()) {
		report.failure = "the recording failed its check";
		report.cause = "recording_check";
		report.cause_text = "the local server's recording failed its check (see "
				    "the problems below).";
	}
}

} // namespace

StreamReport run_stream(const StreamOptions &o, Console &console, LogRoute &log,
			Interrupts &interrupts, std::unique_ptr<MediaInput> input,
			Clock::time_point began, const ConcludeRun &conclude)
{
	StreamReport report;
	report.version = version_text();
	report.encoder = encoder_type_id(o.encoder);
	report.width = o.width;
	report.height = o.height;
	report.fps = o.fps;
	report.bitrate_kbps = o.bitrate_kbps;
	report.tracks = o.tracks;
	report.packaging = packaging_name(o.packaging);
	report.audio_tracks = audio_tracks_name(o.audio_tracks);
	report.local_server = o.url.empty();
	report.input = o.input;
	report.input_format = input ? input->description() : "";
	report.audio_source = input && input->has_audio() ? "input" : "tone";

	// libavcodec's own notes (the AAC encoder's statistics at close) are
	// noise unless asked for; they would reach the log file only.
	av_log_set_level(o.verbose ? AV_LOG_INFO : AV_LOG_ERROR);
	if (o.encoder == EncoderChoice::Nvenc)
		prepare_nvenc_environment();

	std::unique_ptr<LocalServer> server;
	std::string url = o.url;
	if (report.local_server) {
		try {
			server = start_local_server(o.tracks, o.packaging, o.audio_tracks);
		} catch (const std::exception &e) {
			report.failure =
				std::string("the local RTMP server did not start: ") + e.what();
			report.wall_time_s = seconds_since(began);
			return report;
		}
		guard_process_group(server->process_group());
		url = server->url();
		report.local_server_name = server->name();
		console.message("local RTMP server (" + server->name() + ") on " + url +
				", recording into " + server->record_dir().string());
	}
	report.server = redact_url(url);
	const std::string key = report.local_server ? kLocalStreamKey : o.key;

	std::vector<std::string> names = {key};
	// After the stream: the local server's recording and the verdict.
	auto finish_run = [&] {
		if (server) {
			if (!server->stop())
				console.error("the local server did not stop cleanly; its recordings "
					      "may be cut short");
			release_process_group(server->process_group());
			if (report.started)
				check_local_recording(report, *server, o.packaging, names,
						      o.input.empty());
			if (!o.keep_recordings_dir.empty())
				copy_recordings(server->record_dir(), o.keep_recordings_dir,
						console);
		}

		// An open-ended stream ends with the interrupt; a graceful stop
		// after it is its regular end.
		bool ended_regularly =
			!report.interrupted || (o.duration_s == 0 && !report.forced_stop);
		if (!ended_regularly && report.failure.empty())
			report.failure = report.forced_stop ? "interrupted twice: stopped at once"
							    : "interrupted before the end of --duration";
		report.ok = report.failure.empty() && report.started && report.stop_code == 0 &&
			    ended_regularly;
		report.wall_time_s = seconds_since(began);
	};
	// A teardown that does not end (libobs waiting on an encoder's or the
	// output's thread) must not keep the run from its end: the stream is
	// over, so what it did is reported and the process ends without it.
	TeardownGuard teardown(o.teardown_timeout_s, [&] {
		char text[160];
		std::snprintf(text, sizeof(text),
			      "libobs did not shut down within %.1f s of the stream's end; "
			      "ending without it",
			      o.teardown_timeout_s);
		report.teardown_finished = false;
		report.warnings.push_back(text);
		console.error(std::string("quarn-stream: warning: ") + text);
		finish_run();
		int status = conclude(report);
		std::fflush(nullptr);
		kill_private_display();
		_exit(status);
	});
	stream_on_host(o, console, log, interrupts, report, url, key, std::move(input), &names,
		       teardown);
	finish_run();
	return report;
}

} // namespace quarn::stream
