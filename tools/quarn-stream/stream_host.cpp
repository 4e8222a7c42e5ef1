#include "stream_host.h"

#include "environment.h"
#include "run_settings.h"
#include "stream_media.h"
#include "stream_session.h"

#include "host/host.h"
#include "host/stream_rig.h"

#include <obs.h>

#include <cstring>
#include <memory>

namespace quarn::stream {
namespace {

// Owned libobs settings objects.
struct DataRef {
	obs_data_t *data = obs_data_create();
	~DataRef() { obs_data_release(data); }
};


bool encoder_registered(const char *id)
{
	const char *type = nullptr;
	for (size_t i = 0; obs_enum_encoder_types(i, &type); i++) {
		if (std::strcmp(type, id) == 0)
			return true;
	}
	return false;
}

std::string missing_encoder_text(EncoderChoice choice)
{
	if (choice == EncoderChoice::Qsv)
		return std::string("the QSV encoder (") + encoder_type_id(choice) +
		       ") did not register: no Quick Sync device and no Media SDK runtime in " +
		       platform_lib_dir() + " on the library search path";
	return std::string("the NVENC encoder (") + encoder_type_id(choice) +
	       ") did not register: no usable NVIDIA adapter";
}

// The settings of the run's objects as they are in effect, for the report.
void note_settings(StreamReport &report, quarn::host::StreamRig &rig, const StreamOptions &o)
{
	const std::vector<std::string> secrets = {o.key, o.password};
	obs_data_t *s = obs_output_get_settings(rig.output());
	report.output_settings = settings_in_effect(s, secrets);
	obs_data_release(s);
	s = obs_encoder_get_settings(rig.video_encoder());
	report.video_settings = settings_in_effect(s, secrets);
	obs_data_release(s);
	s = obs_encoder_get_settings(rig.audio_encoder(0));
	report.audio_settings = settings_in_effect(s, secrets);
	obs_data_release(s);
}

// Sets up the stream on a started host and runs it. False when the output
// got stuck: then nothing of libobs may be torn down any more.
bool stream_with_rig(const StreamOptions &o, Console &console, LogRoute &log,
		     Interrupts &interrupts, StreamReport &report, quarn::host::RigConfig rc,
		     std::unique_ptr<MediaInput> input, VideoPath path,
		     std::vector<std::string> *stream_names, TeardownGuard &teardown)
{
	StreamMedia media(o, path);
	std::string why;
	if (!media.prepare(std::move(input), &why)) {
		report.failure = why;
		return true;
	}
	media.configure(rc);

	auto rig = std::make_unique<quarn::host::StreamRig>();
	if (rig->create(rc)) {
		if (o.dyn_bitrate &&
		    (obs_encoder_get_caps(rig->video_encoder()) & OBS_ENCODER_CAP_DYN_BITRATE) == 0)
			console.message(
				std::string("note: ") + encoder_type_id(o.encoder) +
				" cannot change its bitrate while encoding; the output ignores "
				"--dyn-bitrate");
		for (int track = 1; track < o.tracks; track++)
			stream_names->push_back(obs_encoder_get_name(
				rig->audio_encoder(static_cast<size_t>(track))));
		media.start();
		StreamSession session(o, console, log, interrupts, report, rc.url, media);
		session.stream(*rig);
		media.stop_frames();
		if (session.stuck()) {
			report.output_stuck = true;
			media.abandon();
			(void)rig.release(); // its teardown would wait on the output too
			return false;
		}
		note_settings(report, *rig, o);
	} else {
		report.failure = "cannot set up the stream: " + rig->error();
	}
	// From here on nothing writes the report: the guard's handler may.
	teardown.begin();
	rig.reset();
	media.stop();
	return true;
}

// Streams with libobs up and the server known; fills the report.
} // namespace

void stream_on_host(const StreamOptions &o, Console &console, LogRoute &log, Interrupts &interrupts,
		    StreamReport &report, const std::string &url, const std::string &key,
		    std::unique_ptr<MediaInput> input, std::vector<std::string> *stream_names,
		    TeardownGuard &teardown)
{
	auto end_teardown = [&teardown] {
		if (!teardown.finish())
			teardown.park();
	};
	const VideoPath path = choose_video_path(o.video_path, o.encoder);
	report.video_path = video_path_name(path);
	report.frame_format = get_video_format_name(
		path == VideoPath::Memory ? memory_frame_format(o.encoder) : VIDEO_FORMAT_NV12);

	auto host = std::make_unique<quarn::host::Host>();
	quarn::host::HostConfig config;
	// Nothing is drawn on the memory path: libobs gets no renderer.
	config.renderer = path == VideoPath::Memory ? quarn::host::Renderer::DrawsNothing
						    : quarn::host::Renderer::OpenGl;
	// libobs's own video is what it draws into; on the memory path nothing
	// is drawn and the encoder takes the feed's frames, so it is opened at
	// the smallest size and its frame cache holds next to no memory.
	config.width = path == VideoPath::Memory ? 64 : o.width;
	config.height = path == VideoPath::Memory ? 64 : o.height;
	config.fps_num = o.fps;
	config.fps_den = 1;
	config.modules = {quarn::host::Module::Output, o.encoder == EncoderChoice::Qsv
							       ? quarn::host::Module::Qsv
							       : quarn::host::Module::Nvenc};
	if (!host->start(config)) {
		report.failure = "libobs did not start: " + host->error();
		return;
	}

	report.textures_shared = obs_nv12_tex_active();

	const char *encoder_id = encoder_type_id(o.encoder);
	if (!encoder_registered(encoder_id)) {
		report.failure = missing_encoder_text(o.encoder);
		teardown.begin();
		host->shutdown();
		end_teardown();
		return;
	}

	DataRef video, output;
	fill_video_settings(video.data, o);
	fill_output_settings(output.data, o);

	quarn::host::RigConfig rc;
	rc.video_encoder_id = encoder_id;
	rc.video_settings = video.data;
	rc.output_settings = output.data;
	rc.audio_tracks = o.tracks;
	rc.audio_bitrate = o.audio_bitrate_kbps;
	rc.url = url;
	rc.key = key;
	rc.username = o.user;
	rc.password = o.password;
	rc.reconnect_retries = o.reconnect_retries;
	rc.reconnect_delay_sec = o.reconnect_delay_s;

	if (!stream_with_rig(o, console, log, interrupts, report, rc, std::move(input), path,
			     stream_names, teardown)) {
		(void)host.release(); // libobs stays up until the process ends
		return;
	}
	teardown.begin();
	long leaks = host->shutdown();
	end_teardown();
	if (leaks > 0 && o.verbose)
		console.message("libobs counted " + std::to_string(leaks) +
				" allocations still alive at shutdown");
}

} // namespace quarn::stream
