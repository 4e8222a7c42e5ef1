// What the streamer takes as its picture and sound: a file's own sound in
// place of the tone (told apart in the recording by its loudness, with
// FFmpeg's command line as the decoder), and standard input through a pipe,
// as a container and as raw frames, played once: the run ends with the
// input.
#include <gtest/gtest.h>

#include "streamer_process.h"
#include "tools/support/files.h"
#include "tools/support/subprocess.h"
#include "tools/support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <cstdlib>
#include <thread>

using quarn::stream_test::run_streamer;
using quarn::stream_test::Streamer;
using quarn::stream_test::StreamerOptions;
namespace support = quarn::support;
using namespace std::chrono_literals;

namespace {

void ffmpeg(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"ffmpeg", "-loglevel", "error", "-y"};
	argv.insert(argv.end(), args.begin(), args.end());
	auto r = support::run_command(argv, 60s);
	ASSERT_EQ(r.status, 0) << support::join_argv(argv) << "\n" << r.err;
}

// The mean loudness of a recording's sound in dB, as FFmpeg measures it.
double mean_volume_db(const std::filesystem::path &recording)
{
	auto r = support::run_command({"ffmpeg", "-hide_banner", "-i", recording.string(), "-vn",
				       "-af", "volumedetect", "-f", "null", "-"},
				      60s);
	const std::string label = "mean_volume: ";
	size_t at = r.err.find(label);
	if (at == std::string::npos)
		return 1000; // no sound measured
	return std::strtod(r.err.c_str() + at + label.size(), nullptr);
}

TEST(Input, TheFilesOwnSoundReplacesTheTone)
{
	support::TempDir dir("quarn-input-sound");
	// Silent sound: the tone would be loud.
	ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
		"anullsrc=r=44100:cl=mono", "-t", "2", "-c:v", "ffv1", "-c:a", "flac",
		(dir / "with-sound.mkv").string()});
	ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "2", "-c:v", "ffv1",
		(dir / "without-sound.mkv").string()});
	struct Case {
		const char *file;
		const char *audio_source;
		bool silent;
	} const cases[] = {{"with-sound.mkv", "input", true}, {"without-sound.mkv", "tone", false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		auto kept = dir / (std::string("kept-") + c.file);
		auto r = run_streamer({"--input", (dir / c.file).string(), "--duration", "3",
				       "--keep-recordings", kept.string()},
				      120s);
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		ASSERT_NE(r.report, nullptr);
		EXPECT_EQ(r.report->text("audio_source"), c.audio_source);
		EXPECT_NE(r.report->text("input_format").find("matroska"), std::string::npos);
		obs_data_t *stream = r.report->recording_stream(0);
		ASSERT_NE(stream, nullptr);
		EXPECT_TRUE(obs_data_get_bool(stream, "ok")) << r.report_text;
		EXPECT_GT(obs_data_get_int(stream, "audio_frames"), 100);
		double volume = mean_volume_db(kept / "quarn-stream.flv");
		if (c.silent) {
			EXPECT_LT(volume, -80.0);
		} else {
			EXPECT_GT(volume, -40.0);
			EXPECT_LT(volume, 0.0);
		}
	}
}

// Writes a file into a named pipe on a thread of its own, as a producer
// piping into the streamer would.
class PipeFeed {
public:
	PipeFeed(const std::filesystem::path &fifo, const std::filesystem::path &from)
	{
		mkfifo(fifo.c_str(), 0600);
		m_thread = std::thread([fifo, from] {
			// A reader that closes the pipe early makes writes fail
			// with EPIPE on this thread instead of killing the test
			// program; the streamer's own report then says what
			// happened.
			sigset_t pipe_signal;
			sigemptyset(&pipe_signal);
			sigaddset(&pipe_signal, SIGPIPE);
			pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
			int fd = open(fifo.c_str(), O_WRONLY);
			if (fd < 0)
				return;
			std::ifstream in(from, std::ios::binary);
			char buf[65536];
			while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
				ssize_t left = in.gcount();
				const char *p = buf;
				while (left > 0) {
					ssize_t n = write(fd, p, static_cast<size_t>(left));
					if (n <= 0) {
						close(fd);
						return;
					}
					p += n;
					left -= n;
				}
			}
			close(fd);
		});
	}
	~PipeFeed() { m_thread.join(); }

private:
	std::thread m_thread;
};

TEST(Input, StandardInputPlaysOnceAndEndsTheRun)
{
	support::TempDir dir("quarn-input-pipe");
	ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-f", "lavfi", "-i",
		"sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "mpeg4", "-c:a", "mp2",
		"-f", "mpegts", (dir / "clip.ts").string()});
	ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30", "-t", "2", "-pix_fmt",
		"yuv420p", "-f", "rawvideo", (dir / "clip.yuv").string()});
	struct Case {
		const char *what;
		const char *file;
		std::vector<std::string> args;
		const char *format;
		const char *audio_source;
		double seconds; // of the input
	} const cases[] = {
		{"a container", "clip.ts", {}, "mpegts", "input", 3.0},
		{"raw frames of the canvas",
		 "clip.yuv",
		 {"--input-format", "rawvideo"},
		 "rawvideo",
		 "tone",
		 2.0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto fifo = dir / (std::string(c.file) + ".fifo");
		PipeFeed feed(fifo, dir / c.file);
		std::vector<std::string> args = {"--input", "-", "--duration", "20"};
		args.insert(args.end(), c.args.begin(), c.args.end());
		auto r = run_streamer(args, 120s, StreamerOptions{.stdin_path = fifo});
		ASSERT_FALSE(r.timed_out);
		EXPECT_EQ(r.status, 0) << r.out << r.err;
		ASSERT_NE(r.report, nullptr);
		const auto &report = *r.report;
		EXPECT_TRUE(report.boolean("ok")) << r.report_text;
		EXPECT_EQ(report.text("input"), "-");
		EXPECT_NE(report.text("input_format").find(c.format), std::string::npos)
			<< report.text("input_format");
		EXPECT_EQ(report.text("audio_source"), c.audio_source);
		EXPECT_NE(r.out.find("the input ended after"), std::string::npos) << r.out;
		// Played once, at its own pace: the run lasts about as long.
		EXPECT_GT(report.number("duration_s"), c.seconds - 0.5);
		EXPECT_LT(report.number("duration_s"), c.seconds + 2.0);
		obs_data_t *stream = report.recording_stream(0);
		ASSERT_NE(stream, nullptr);
		EXPECT_TRUE(obs_data_get_bool(stream, "ok")) << r.report_text;
		EXPECT_GE(obs_data_get_int(stream, "video_frames"), (c.seconds - 0.5) * 30);
	}
}

} // namespace
