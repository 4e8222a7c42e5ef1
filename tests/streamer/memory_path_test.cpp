// The memory video path as a user runs it: quarn-stream streams the test
// pattern to nginx through the throttle proxy, inside a network namespace
// whose loopback has an Ethernet MTU. While it streams, its process holds
// no renderer (no libobs-opengl, no OpenGL, EGL or Mesa library, no
// llvmpipe thread; libobs has the graphics module that draws nothing) and
// a frame feed thread; afterwards the recording decodes and its picture and
// sound lie within one frame interval of each other, at every sync mark
// and at the end. A drawn run is the control: the same look at the process
// finds its renderer.
#include <gtest/gtest.h>

#include "recording_check.h"
#include "video_path.h"
#include "streamer_process.h"
#include "tests/support/netns.h"
#include "tools/support/nginx_rtmp.h"
#include "tools/throttle-proxy/throttle_proxy.h"

#include <dirent.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

using quarn::stream_test::Streamer;
using quarn::stream_test::wait_for_text;
namespace support = quarn::support;
using namespace std::chrono_literals;

namespace {

const bool in_netns = quarn::test::enter_test_network();

// The shared libraries a process has mapped and the names of its threads.
struct ProcessView {
	std::set<std::string> libraries; // file names
	std::multiset<std::string> threads;
};

ProcessView look_at(pid_t pid)
{
	ProcessView view;
	std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
	for (std::string line; std::getline(maps, line);) {
		size_t slash = line.rfind('/');
		if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
			view.libraries.insert(line.substr(slash + 1));
	}
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
	if (DIR *dir = opendir(tasks.c_str())) {
		while (dirent *entry = readdir(dir)) {
			if (entry->d_name[0] == '.')
				continue;
			std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
			std::string name;
			std::getline(comm, name);
			view.threads.insert(name);
		}
		closedir(dir);
	}
	return view;
}

// What renders: libobs's OpenGL module, the GL, EGL and GBM libraries,
// Mesa's drivers and the LLVM its software renderer compiles with.
std::vector<std::string> renderer_libraries(const ProcessView &view)
{
	static const char *const kinds[] = {"libobs-opengl", "libGL.",  "libGLX",    "libEGL",
					    "libGLdispatch", "libglapi", "libgbm",    "_dri.so",
					    "libgallium",    "libLLVM",  "libvulkan", "libOSMesa"};
	std::vector<std::string> found;
	for (const std::string &library : view.libraries) {
		for (const char *kind : kinds) {
			if (library.find(kind) != std::string::npos) {
				found.push_back(library);
				break;
			}
		}
	}
	return found;
}

int llvmpipe_threads(const ProcessView &view)
{
	int count = 0;
	for (const std::string &name : view.threads)
		count += name.rfind("llvmpipe", 0) == 0;
	return count;
}

bool has_library(const ProcessView &view, const std::string &name)
{
	for (const std::string &library : view.libraries) {
		if (library.find(name) != std::string::npos)
			return true;
	}
	return false;
}

std::string listed(const ProcessView &view)
{
	std::ostringstream out;
	out << "libraries:";
	for (const auto &l : view.libraries)
		out << " " << l;
	out << "\nthreads:";
	for (const auto &t : view.threads)
		out << " [" << t << "]";
	return out.str();
}

struct StreamedRun {
	std::vector<ProcessView> views; // looked at while streaming
	quarn::stream_test::StreamerResult result;
	quarn::stream::StreamRecordingCheck recording;
};

// Streams `args` (plus the server) for `seconds` and looks at the process
// twice while it streams.
StreamedRun stream(const std::string &key, std::vector<std::string> args, int seconds)
{
	StreamedRun run;
	support::NginxRtmp nginx;
	// Twice the video's rate: the link pushes back without choking it.
	auto proxy = std::make_unique<support::ThrottleProxy>(support::ThrottleProxyOptions{
		.upstream_port = nginx.port(), .socket_buffer_bytes = 16384, .client_mss = 1460});
	proxy->set_bandwidth(support::Direction::to_server, 150'000);
	std::vector<std::string> argv = {"--url",
					 "rtmp://127.0.0.1:" + std::to_string(proxy->port()) +
						 "/live",
					 "--key",
					 key,
					 "--bitrate",
					 "600",
					 "--duration",
					 std::to_string(seconds)};
	argv.insert(argv.end(), args.begin(), args.end());
	Streamer streamer(argv);
	if (wait_for_text(streamer.stdout_path(), "streaming to", 60s)) {
		for (int i = 0; i < 2; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(seconds * 300));
			run.views.push_back(look_at(streamer.process().pid()));
		}
	}
	run.result = streamer.finish(120s);
	for (int i = 0; i < 300 && proxy->open_connections() > 0; i++)
		std::this_thread::sleep_for(100ms);
	proxy.reset();
	EXPECT_TRUE(nginx.stop()) << nginx.error_log();
	run.recording = quarn::stream::check_stream_recording(
		nginx.recording_path(key), key, true, quarn::stream::VideoPackaging::codec12, true);
	return run;
}

// The recording decodes, and picture and sound stay within one frame
// interval: at every measured sync mark, across the run, and at the end.
// (The mark shows on the first frame at or after the beep: 0 to one frame
// interval late by itself.)
void expect_together(const StreamedRun &run, int seconds, int fps)
{
	const auto &check = run.recording;
	EXPECT_TRUE(check.ok()) << ::testing::PrintToString(check.problems);
	EXPECT_EQ(check.frames_decoded, check.video_frames);
	ASSERT_TRUE(check.sync.has_value()) << "no sync mark matched";
	// What the measurement adds: tag times are whole milliseconds.
	const double interval_ms = 1000.0 / fps + 1.0;
	const auto &sync = *check.sync;
	printf("picture against sound: %d marks (%d unmeasured), first %+.1f ms, last %+.1f ms, "
	       "%+.1f..%+.1f ms; last video tag %u ms, last audio tag %u ms\n",
	       sync.marks, sync.unmeasured, sync.first_offset_ms, sync.last_offset_ms,
	       sync.min_offset_ms, sync.max_offset_ms, check.last_video_ms, check.last_audio_ms);
	// A mark every second; the first may fall before the stream starts.
	EXPECT_GE(sync.marks + sync.unmeasured, seconds - 2);
	EXPECT_GE(sync.marks, (seconds - 2) / 2);
	EXPECT_LE(sync.max_apart_ms(), interval_ms);
	EXPECT_LE(std::fabs(sync.drift_ms()), interval_ms);
	EXPECT_LE(std::fabs(double(check.last_audio_ms) - double(check.last_video_ms)),
		  interval_ms);
}

TEST(MemoryPath, NoRendererAndPictureAndSoundTogether)
{
	if (!in_netns)
		printf("note: on the host's loopback (making a network namespace needs root)\n");
	struct Case {
		const char *encoder;
		int seconds;
		const char *frame_format;
		const char *encoder_active;
	} const cases[] = {
		{"qsv", 10, "NV12", "obs_quarn_qsv11"},
		{"nvenc", 4, "I420", "ffmpeg_nvenc"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.encoder);
		StreamedRun run = stream(std::string("memory-") + c.encoder, {"--encoder", c.encoder},
				 c.seconds);
		const auto &r = run.result;
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		ASSERT_NE(r.report, nullptr) << r.err;
		EXPECT_EQ(r.report->text("video_path"), "memory");
		obs_data_t *video = obs_data_get_obj(r.report->data(), "video");
		EXPECT_STREQ(obs_data_get_string(video, "frame_format"), c.frame_format);
		obs_data_release(video);
		EXPECT_EQ(r.report->text("encoder_active"), c.encoder_active);
		EXPECT_EQ(r.report->integer("dropped_congestion"), 0);

		ASSERT_EQ(run.views.size(), 2u) << r.out;
		for (const ProcessView &view : run.views) {
			EXPECT_EQ(renderer_libraries(view), std::vector<std::string>())
				<< listed(view);
			EXPECT_EQ(llvmpipe_threads(view), 0) << listed(view);
			EXPECT_TRUE(has_library(view, "libquarn-null-graphics.so")) << listed(view);
			EXPECT_EQ(view.threads.count("quarn: frame fe"), 1u) << listed(view);
		}
		expect_together(run, c.seconds, 30);
	}
}

// The control: drawing loads the renderer, and the look above sees it.
TEST(MemoryPath, TheDrawnPathLoadsTheRenderer)
{
	StreamedRun run = stream("drawn", {"--video-path", "drawn"}, 4);
	const auto &r = run.result;
	ASSERT_FALSE(r.timed_out);
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	ASSERT_NE(r.report, nullptr) << r.err;
	EXPECT_EQ(r.report->text("video_path"), "drawn");
	EXPECT_TRUE(run.recording.ok()) << ::testing::PrintToString(run.recording.problems);
	// The auto path takes libobs's renderer here to share no textures with
	// encoders; the renderer says whether it does.
	EXPECT_EQ(r.report->boolean("textures_shared"), quarn::stream::kRendererSharesTextures);
	ASSERT_EQ(run.views.size(), 2u) << r.out;
	for (const ProcessView &view : run.views) {
		EXPECT_TRUE(has_library(view, "libobs-opengl")) << listed(view);
		EXPECT_FALSE(renderer_libraries(view).empty());
		EXPECT_FALSE(has_library(view, "libquarn-null-graphics.so"));
		EXPECT_EQ(view.threads.count("quarn: frame fe"), 0u);
	}
}

} // namespace
