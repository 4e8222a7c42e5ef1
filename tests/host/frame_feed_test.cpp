// The host without drawing: libobs started with the graphics module that
// draws nothing gives outputs their main video and shares no textures,
// and a frame feed hands its connections every frame on the exact frame
// grid, also when a tick comes late (libobs repeats the picture for the
// frames it missed) and when the connection is slow (libobs skips frames
// and counts them), without its time line slipping; halted, it drops a
// slow connection's backlog.
#include <gtest/gtest.h>

#include "host/frame_feed.h"
#include "host/host.h"
#include "tests/support/host_environment.h"

#include <obs.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using quarn::host::FeedFrame;
using quarn::host::FrameFeed;
using quarn::host::FrameFeedConfig;

namespace {

quarn::host::HostConfig drawing_nothing()
{
	quarn::host::HostConfig config;
	config.renderer = quarn::host::Renderer::DrawsNothing;
	return config;
}

auto *const host_env = quarn::test::install_host_environment(drawing_nothing());

TEST(NullRenderer, LibobsRunsWithoutDrawing)
{
	ASSERT_NE(obs_get_video(), nullptr) << "outputs are made on the main video";
	EXPECT_FALSE(obs_nv12_tex_active());
	struct obs_video_info ovi;
	ASSERT_TRUE(obs_get_video_info(&ovi));
	EXPECT_NE(std::string(ovi.graphics_module).find("libquarn-null-graphics"),
		  std::string::npos);
	obs_output_t *output = obs_output_create("quarn_rtmp_output", "out", nullptr, nullptr);
	ASSERT_NE(output, nullptr);
	obs_output_release(output);
}

// What a connection of the feed got: each frame's number (written into its
// first luma bytes by the filler) and time.
struct Seen {
	uint64_t index;
	uint64_t timestamp;
};

class Connection {
public:
	explicit Connection(std::chrono::milliseconds delay = {}) : m_delay(delay) {}
	static void on_frame(void *param, struct video_data *frame)
	{
		auto *self = static_cast<Connection *>(param);
		uint64_t index;
		std::memcpy(&index, frame->data[0], sizeof(index));
		{
			std::lock_guard lock(self->m_mutex);
			self->m_seen.push_back({index, frame->timestamp});
		}
		if (self->m_delay.count())
			std::this_thread::sleep_for(self->m_delay);
	}
	std::vector<Seen> seen()
	{
		std::lock_guard lock(m_mutex);
		return m_seen;
	}

private:
	std::chrono::milliseconds m_delay;
	std::mutex m_mutex;
	std::vector<Seen> m_seen;
};

struct FeedRun {
	std::vector<Seen> seen;
	uint64_t skipped = 0;
	uint64_t filled = 0;
	uint64_t start = 0; // the time of frame 0
};

// Runs a 320x240 feed for `frames` frames' time; the filler stalls once
// at `stall_at` for `stall`.
FeedRun run_feed(uint32_t fps_num, uint32_t fps_den, std::chrono::milliseconds connection_delay,
		 uint64_t stall_at = UINT64_MAX, std::chrono::milliseconds stall = {})
{
	FrameFeed feed;
	FrameFeedConfig config;
	config.fps_num = fps_num;
	config.fps_den = fps_den;
	EXPECT_TRUE(feed.open(config)) << feed.error();
	Connection connection(connection_delay);
	EXPECT_TRUE(video_output_connect(feed.video(), nullptr, Connection::on_frame, &connection));
	FeedRun run;
	std::atomic<uint64_t> start{0};
	feed.start([&](const FeedFrame &frame) {
		if (frame.index == 0)
			start = frame.timestamp_ns;
		std::memcpy(frame.planes.data[0], &frame.index, sizeof(frame.index));
		if (frame.index == stall_at)
			std::this_thread::sleep_for(stall);
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	feed.stop();
	video_output_disconnect(feed.video(), Connection::on_frame, &connection);
	run.seen = connection.seen();
	run.skipped = video_output_get_skipped_frames(feed.video());
	run.filled = feed.frames_filled();
	run.start = start;
	feed.close();
	return run;
}

uint64_t grid(uint64_t start, uint64_t k, uint32_t num, uint32_t den)
{
	return start + static_cast<uint64_t>((unsigned __int128)k * den * 1000000000u / num);
}

// Every frame a connection got lies on the grid: the n-th frame's time is
// n frame intervals after frame 0's, and the frames follow each other
// without a gap. (libobs steps the times of a repeated picture by its
// whole-nanosecond frame time: a few nanoseconds off the grid.)
void expect_on_the_grid(const FeedRun &run, uint32_t num, uint32_t den)
{
	ASSERT_GT(run.seen.size(), 10u);
	ASSERT_NE(run.start, 0u);
	uint64_t first = run.seen.front().timestamp;
	uint64_t k0 = static_cast<uint64_t>(
		(unsigned __int128)(first - run.start) * num / (uint64_t(den) * 1000000000u));
	for (size_t i = 0; i < run.seen.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_NEAR(double(run.seen[i].timestamp), double(grid(run.start, k0 + i, num, den)),
			    1000.0);
		// A repeated frame shows an earlier picture, never a later one.
		EXPECT_LE(run.seen[i].index, k0 + i);
	}
}

TEST(FrameFeed, FramesLieOnTheExactFrameGrid)
{
	for (auto [num, den] : {std::pair{30u, 1u}, std::pair{30000u, 1001u}}) {
		SCOPED_TRACE(std::to_string(num) + "/" + std::to_string(den));
		FeedRun run = run_feed(num, den, {});
		expect_on_the_grid(run, num, den);
		EXPECT_EQ(run.skipped, 0u);
		for (size_t i = 0; i < run.seen.size(); i++)
			EXPECT_EQ(run.seen[i].index, run.seen.front().index + i);
	}
}

TEST(FrameFeed, ALateTickCoversTheFramesItMissed)
{
	FeedRun run = run_feed(30, 1, {}, 10, std::chrono::milliseconds(200));
	expect_on_the_grid(run, 30, 1);
	// Frame 10 stood in for the ticks its filling took.
	int repeats = 0;
	for (size_t i = 1; i < run.seen.size(); i++)
		repeats += run.seen[i].index == run.seen[i - 1].index;
	EXPECT_GE(repeats, 4);
	EXPECT_LT(run.filled, run.seen.size());
}

TEST(FrameFeed, ASlowConnectionMakesLibobsSkipFramesNotTime)
{
	FeedRun run = run_feed(30, 1, std::chrono::milliseconds(60));
	expect_on_the_grid(run, 30, 1);
	EXPECT_GT(run.skipped, 0u);
}

// A connection slower than the clock is owed the last frame again for every
// tick it missed, a backlog the video thread keeps working off while it
// holds its lock on the connections. Halted, the feed drops that backlog:
// no frame reaches the connection after halt(), and disconnecting it does
// not wait.
TEST(FrameFeed, HaltDropsASlowConnectionsBacklog)
{
	FrameFeed feed;
	ASSERT_TRUE(feed.open(FrameFeedConfig{})) << feed.error();
	Connection connection(std::chrono::milliseconds(100));
	ASSERT_TRUE(video_output_connect(feed.video(), nullptr, Connection::on_frame, &connection));
	feed.start([](const FeedFrame &frame) {
		std::memcpy(frame.planes.data[0], &frame.index, sizeof(frame.index));
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(1000));
	feed.halt();
	const size_t at_halt = connection.seen().size();
	EXPECT_GT(video_output_get_skipped_frames(feed.video()), 0u) << "no backlog to drop";
	std::this_thread::sleep_for(std::chrono::milliseconds(400));
	EXPECT_EQ(connection.seen().size(), at_halt);
	video_output_disconnect(feed.video(), Connection::on_frame, &connection);
	feed.close();
}

TEST(FrameFeed, RefusesFormatsItCannotFill)
{
	FrameFeed feed;
	FrameFeedConfig config;
	config.format = VIDEO_FORMAT_RGBA;
	EXPECT_FALSE(feed.open(config));
	EXPECT_NE(feed.error().find("NV12 or I420"), std::string::npos);
	config.format = VIDEO_FORMAT_I420;
	config.fps_num = 0;
	EXPECT_FALSE(feed.open(config));
}

} // namespace
