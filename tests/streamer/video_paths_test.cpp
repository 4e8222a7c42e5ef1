// The streamer's two video paths give the encoder the same test pattern:
// the memory path's frame feed (the pattern drawn straight into its NV12
// planes) and the drawn path (the pattern source that libobs draws with
// its OpenGL renderer and converts to NV12), side by side in one libobs.
// Frames are matched by the frame number the pattern carries.
#include <gtest/gtest.h>

#include "stream_media.h"

#include "host/host.h"
#include "host/test_pattern.h"
#include "tests/support/host_environment.h"
#include "tests/support/psnr.h"

#include <obs.h>
#include <media-io/video-io.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using quarn::host::FramePlanes;

constexpr uint32_t kWidth = 320, kHeight = 240;

quarn::host::HostConfig drawing_host()
{
	quarn::host::HostConfig config;
	config.width = kWidth;
	config.height = kHeight;
	config.renderer = quarn::host::Renderer::OpenGl;
	return config;
}

auto *const host_env = quarn::test::install_host_environment(drawing_host());

// NV12 frames a video output gives its connections, by the frame number
// their picture shows (the first of each number).
class FrameCapture {
public:
	static void on_frame(void *param, struct video_data *frame)
	{
		static_cast<FrameCapture *>(param)->take(frame);
	}

	size_t count()
	{
		std::lock_guard lock(m_mutex);
		return m_frames.size();
	}
	std::map<uint64_t, std::vector<uint8_t>> frames()
	{
		std::lock_guard lock(m_mutex);
		return m_frames;
	}
	int unreadable()
	{
		std::lock_guard lock(m_mutex);
		return m_unreadable;
	}

private:
	// libobs shows a uniform picture until the source's first frame is
	// drawn (on a slow machine it may be the first frame or two), which
	// reads as frame number 0: such a frame is no frame of the pattern.
	static bool blank(const struct video_data *frame)
	{
		uint8_t least = 255, most = 0;
		for (uint32_t row = 0; row < kHeight; row++) {
			const uint8_t *line = frame->data[0] + row * frame->linesize[0];
			auto [lo, hi] = std::minmax_element(line, line + kWidth);
			least = std::min(least, *lo);
			most = std::max(most, *hi);
		}
		return most - least < 16;
	}

	void take(struct video_data *frame)
	{
		if (blank(frame))
			return;
		auto marks = quarn::host::read_pattern_marks(frame->data[0], frame->linesize[0],
							     kWidth, kHeight);
		std::lock_guard lock(m_mutex);
		if (!marks) {
			m_unreadable++;
			return;
		}
		if (m_frames.size() >= 60 || m_frames.count(marks->frame_number))
			return;
		std::vector<uint8_t> nv12(kWidth * kHeight * 3 / 2);
		for (uint32_t row = 0; row < kHeight; row++)
			std::memcpy(nv12.data() + row * kWidth,
				    frame->data[0] + row * frame->linesize[0], kWidth);
		for (uint32_t row = 0; row < kHeight / 2; row++)
			std::memcpy(nv12.data() + kWidth * kHeight + row * kWidth,
				    frame->data[1] + row * frame->linesize[1], kWidth);
		m_frames.emplace(marks->frame_number, std::move(nv12));
	}

	std::mutex m_mutex;
	std::map<uint64_t, std::vector<uint8_t>> m_frames;
	int m_unreadable = 0;
};

// The pattern's picture `number` with the mark as the frame shows it.
std::vector<uint8_t> reference(uint64_t number, bool mark_lit)
{
	static const quarn::host::TestPattern pattern(kWidth, kHeight, true);
	std::vector<uint8_t> nv12(kWidth * kHeight * 3 / 2);
	FramePlanes planes;
	planes.layout = FramePlanes::Layout::NV12;
	planes.data[0] = nv12.data();
	planes.data[1] = nv12.data() + kWidth * kHeight;
	planes.linesize[0] = planes.linesize[1] = kWidth;
	pattern.draw(number, mark_lit, planes);
	return nv12;
}

// How two NV12 frames differ: the PSNR of each plane, and the share of
// luma samples more than 2 apart.
struct Difference {
	double luma_db = 0, chroma_db = 0;
	double luma_off = 0;
};

Difference difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
	const auto luma_end = a.begin() + kWidth * kHeight;
	const std::vector<uint8_t> ay(a.begin(), luma_end), ac(luma_end, a.end());
	const std::vector<uint8_t> by(b.begin(), b.begin() + kWidth * kHeight),
		bc(b.begin() + kWidth * kHeight, b.end());
	Difference d;
	d.luma_db = quarn::support::psnr_plane(ay, by);
	d.chroma_db = quarn::support::psnr_plane(ac, bc);
	size_t off = 0;
	for (size_t i = 0; i < ay.size(); i++)
		off += std::abs(int(ay[i]) - int(by[i])) > 2;
	d.luma_off = static_cast<double>(off) / static_cast<double>(ay.size());
	return d;
}

// What drawing may change: libobs converts the I420 picture to RGB with
// its chroma filtered up, and back to NV12 with the chroma filtered down,
// which softens colour edges by a few levels; anything else (a shifted,
// scaled or recoloured picture) is far below these.
void expect_like_drawn(const Difference &d)
{
	EXPECT_GE(d.luma_db, 45.0);
	EXPECT_GE(d.chroma_db, 33.0);
	EXPECT_LE(d.luma_off, 0.01);
}

bool mark_of(const std::vector<uint8_t> &nv12)
{
	return quarn::host::read_pattern_marks(nv12.data(), kWidth, kWidth, kHeight)->mark_lit;
}

bool wait_for(const std::function<bool()> &done, std::chrono::seconds limit)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

TEST(VideoPaths, MemoryAndDrawnPathsGiveTheEncoderTheSamePattern)
{
	// The drawn path: libobs draws the pattern source into its main video.
	obs_source_t *source =
		obs_source_create(quarn::host::kPatternSourceId, "pattern", nullptr, nullptr);
	ASSERT_NE(source, nullptr);
	obs_set_output_source(0, source);
	FrameCapture drawn;
	obs_add_raw_video_callback(nullptr, FrameCapture::on_frame, &drawn);

	// The memory path as the streamer sets it up for the Quick Sync encoder.
	quarn::stream::StreamOptions options;
	options.width = kWidth;
	options.height = kHeight;
	options.fps = 30;
	FrameCapture memory;
	{
		quarn::stream::StreamMedia media(options, quarn::stream::VideoPath::Memory);
		std::string why;
		ASSERT_TRUE(media.prepare(nullptr, &why)) << why;
		ASSERT_NE(media.video(), nullptr);
		const video_output_info *info = video_output_get_info(media.video());
		EXPECT_EQ(info->format, VIDEO_FORMAT_NV12);
		EXPECT_EQ(info->width, kWidth);
		EXPECT_EQ(info->height, kHeight);
		ASSERT_TRUE(video_output_connect(media.video(), nullptr, FrameCapture::on_frame,
						 &memory));
		media.start();
		EXPECT_TRUE(wait_for([&] { return memory.count() >= 45 && drawn.count() >= 45; },
				     std::chrono::seconds(30)))
			<< memory.count() << " memory frames, " << drawn.count() << " drawn";
		video_output_disconnect(media.video(), FrameCapture::on_frame, &memory);
		media.stop();
	}
	obs_remove_raw_video_callback(FrameCapture::on_frame, &drawn);
	obs_set_output_source(0, nullptr);
	obs_source_release(source);

	EXPECT_EQ(memory.unreadable(), 0);
	const auto memory_frames = memory.frames(), drawn_frames = drawn.frames();
	int compared = 0, lit = 0;
	Difference worst{1e9, 1e9, 0};
	for (const auto &[number, frame] : memory_frames) {
		SCOPED_TRACE("frame " + std::to_string(number));
		// The memory path hands the encoder the pattern itself.
		EXPECT_EQ(frame, reference(number, mark_of(frame)));
		auto other = drawn_frames.find(number);
		if (other == drawn_frames.end())
			continue;
		// The mark follows each path's own frame times.
		const std::vector<uint8_t> &picture = other->second;
		Difference d = difference(picture, reference(number, mark_of(picture)));
		expect_like_drawn(d);
		worst.luma_db = std::min(worst.luma_db, d.luma_db);
		worst.chroma_db = std::min(worst.chroma_db, d.chroma_db);
		worst.luma_off = std::max(worst.luma_off, d.luma_off);
		if (mark_of(frame) == mark_of(picture))
			expect_like_drawn(difference(frame, picture));
		compared++;
		lit += mark_of(picture);
	}
	printf("compared %d frames of both paths (%d with the mark lit): drawn against the "
	       "pattern at worst Y %.1f dB, UV %.1f dB, %.2f %% of luma samples off by more "
	       "than 2\n",
	       compared, lit, worst.luma_db, worst.chroma_db, 100 * worst.luma_off);
	EXPECT_GE(compared, 20);
}

} // namespace
