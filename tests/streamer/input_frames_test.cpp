// The memory path's pieces without libobs: which picture a frame of the
// feed shows (the last one due by the middle of its interval, the last
// again when none is new, black before the first), the conversion into the
// frame (a copy when the decoder gives the canvas's size and format, one
// libswscale pass otherwise) and the choice of path and pixel format.
#include <gtest/gtest.h>

#include "input_frames.h"
#include "video_path.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <memory>
#include <vector>

using quarn::host::FeedFrame;
using quarn::host::FramePlanes;
using quarn::stream::InputFrames;

namespace {

constexpr uint32_t kWidth = 64, kHeight = 48;
constexpr uint64_t kInterval = 33333333; // ns

// A decoded picture of one colour.
std::shared_ptr<const AVFrame> picture(AVPixelFormat format, int width, int height, uint8_t y,
				       uint8_t u, uint8_t v)
{
	AVFrame *f = av_frame_alloc();
	f->format = format;
	f->width = width;
	f->height = height;
	EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
	for (int row = 0; row < height; row++)
		std::fill_n(f->data[0] + row * f->linesize[0], width, y);
	for (int row = 0; row < height / 2; row++) {
		if (format == AV_PIX_FMT_NV12) {
			for (int col = 0; col < width / 2; col++) {
				f->data[1][row * f->linesize[1] + 2 * col] = u;
				f->data[1][row * f->linesize[1] + 2 * col + 1] = v;
			}
		} else {
			std::fill_n(f->data[1] + row * f->linesize[1], width / 2, u);
			std::fill_n(f->data[2] + row * f->linesize[2], width / 2, v);
		}
	}
	return std::shared_ptr<const AVFrame>(f, [](const AVFrame *frame) {
		AVFrame *owned = const_cast<AVFrame *>(frame);
		av_frame_free(&owned);
	});
}

// A frame of the feed (NV12 or I420), with padding after every row.
struct FeedBuffer {
	static constexpr uint32_t kStride = kWidth + 16, kChromaStride = kWidth / 2 + 8;
	explicit FeedBuffer(FramePlanes::Layout frame_layout = FramePlanes::Layout::NV12)
	    : layout(frame_layout)
	{
	}
	FramePlanes::Layout layout;
	std::vector<uint8_t> luma = std::vector<uint8_t>(kStride * kHeight, 0xAA);
	std::vector<uint8_t> chroma[2] = {std::vector<uint8_t>(kStride * kHeight / 2, 0xAA),
					  std::vector<uint8_t>(kStride * kHeight / 2, 0xAA)};

	bool nv12() const { return layout == FramePlanes::Layout::NV12; }
	FeedFrame at(uint64_t timestamp_ns)
	{
		FeedFrame f;
		f.planes.layout = layout;
		f.planes.data[0] = luma.data();
		f.planes.linesize[0] = kStride;
		f.planes.data[1] = chroma[0].data();
		f.planes.data[2] = chroma[1].data();
		f.planes.linesize[1] = f.planes.linesize[2] = nv12() ? kStride : kChromaStride;
		f.timestamp_ns = timestamp_ns;
		return f;
	}
	uint8_t y() const { return luma[kStride * 3 + 5]; }
	uint8_t u() const { return nv12() ? chroma[0][kStride * 2 + 4] : chroma[0][kChromaStride * 2 + 2]; }
	uint8_t v() const { return nv12() ? chroma[0][kStride * 2 + 5] : chroma[1][kChromaStride * 2 + 2]; }
	// The padding is the frame's own: never written.
	bool padding_kept() const
	{
		auto kept = [](const std::vector<uint8_t> &plane, uint32_t stride, uint32_t width,
			       uint32_t rows) {
			for (uint32_t row = 0; row < rows; row++) {
				for (uint32_t col = width; col < stride; col++) {
					if (plane[row * stride + col] != 0xAA)
						return false;
				}
			}
			return true;
		};
		if (nv12())
			return kept(luma, kStride, kWidth, kHeight) &&
			       kept(chroma[0], kStride, kWidth, kHeight / 2);
		return kept(luma, kStride, kWidth, kHeight) &&
		       kept(chroma[0], kChromaStride, kWidth / 2, kHeight / 2) &&
		       kept(chroma[1], kChromaStride, kWidth / 2, kHeight / 2);
	}
};

TEST(InputFrames, EachFrameShowsThePictureDueAtItsTick)
{
	InputFrames frames(kWidth, kHeight, kInterval);
	FeedBuffer out;
	frames.fill(out.at(0));
	EXPECT_EQ(out.y(), 16) << "black before the first picture";
	EXPECT_EQ(out.u(), 128);

	const uint64_t t0 = 1000000000;
	frames.push(picture(AV_PIX_FMT_YUV420P, kWidth, kHeight, 50, 60, 70), t0);
	frames.push(picture(AV_PIX_FMT_YUV420P, kWidth, kHeight, 80, 90, 100), t0 + kInterval);
	// Due a little after the next tick, but before its middle: shown then.
	frames.push(picture(AV_PIX_FMT_YUV420P, kWidth, kHeight, 110, 120, 130),
		    t0 + 2 * kInterval + kInterval / 3);
	struct Tick {
		uint64_t at;
		uint8_t y, u, v;
	} const ticks[] = {
		{t0 - kInterval, 16, 128, 128}, // nothing due yet
		{t0, 50, 60, 70},
		{t0 + kInterval, 80, 90, 100},
		{t0 + 2 * kInterval, 110, 120, 130},
		{t0 + 3 * kInterval, 110, 120, 130}, // nothing new: the last again
	};
	for (const auto &tick : ticks) {
		SCOPED_TRACE(tick.at);
		FeedBuffer frame;
		frames.fill(frame.at(tick.at));
		EXPECT_EQ(frame.y(), tick.y);
		EXPECT_EQ(frame.u(), tick.u);
		EXPECT_EQ(frame.v(), tick.v);
		EXPECT_TRUE(frame.padding_kept());
	}
	// I420 pictures into NV12 frames: one libswscale pass each.
	EXPECT_EQ(frames.scaled(), 4u);
	EXPECT_EQ(frames.copied(), 0u);
	EXPECT_TRUE(frames.error().empty());
}

// A feed that takes no frames for a while (its encoder stalled) keeps only
// the newest pictures; the older ones are freed.
TEST(InputFrames, HoldsABoundedQueue)
{
	InputFrames frames(kWidth, kHeight, kInterval);
	std::weak_ptr<const AVFrame> first;
	const size_t pushed = InputFrames::kMaxQueued + 10;
	for (size_t i = 0; i < pushed; i++) {
		auto p = picture(AV_PIX_FMT_YUV420P, kWidth, kHeight, uint8_t(16 + i), 128, 128);
		if (i == 0)
			first = p;
		frames.push(std::move(p), i * kInterval);
	}
	EXPECT_TRUE(first.expired()) << "the oldest picture is still held";
	FeedBuffer out;
	frames.fill(out.at(pushed * kInterval));
	EXPECT_EQ(out.y(), uint8_t(16 + pushed - 1)) << "the newest picture is shown";
}

TEST(InputFrames, OtherSizesAndFormatsAreConvertedOnceIntoTheFrame)
{
	const auto nv12 = FramePlanes::Layout::NV12, i420 = FramePlanes::Layout::I420;
	struct Case {
		const char *what;
		AVPixelFormat format;
		int width, height;
		FramePlanes::Layout frame;
		bool copied;
	} const cases[] = {
		{"NV12 of the canvas's size into NV12", AV_PIX_FMT_NV12, kWidth, kHeight, nv12, true},
		{"I420 of the canvas's size into I420", AV_PIX_FMT_YUV420P, kWidth, kHeight, i420,
		 true},
		{"I420, twice the size, into NV12", AV_PIX_FMT_YUV420P, 2 * kWidth, 2 * kHeight, nv12,
		 false},
		{"NV12 into I420", AV_PIX_FMT_NV12, kWidth, kHeight, i420, false},
		{"NV12, another size", AV_PIX_FMT_NV12, kWidth / 2, kHeight, nv12, false},
		{"4:4:4", AV_PIX_FMT_YUV444P, kWidth, kHeight, i420, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		InputFrames frames(kWidth, kHeight, kInterval);
		frames.push(picture(c.format, c.width, c.height, 100, 70, 180), 0);
		FeedBuffer out(c.frame);
		frames.fill(out.at(0));
		// A flat picture stays flat through scaling.
		EXPECT_NEAR(out.y(), 100, 1);
		EXPECT_NEAR(out.u(), 70, 1);
		EXPECT_NEAR(out.v(), 180, 1);
		EXPECT_TRUE(out.padding_kept());
		EXPECT_EQ(frames.copied(), c.copied ? 1u : 0u);
		EXPECT_EQ(frames.scaled(), c.copied ? 0u : 1u);
	}
}

TEST(VideoPath, MemoryUnlessAnEncoderTakesSharedTextures)
{
	using quarn::stream::EncoderChoice;
	using quarn::stream::VideoPath;
	using quarn::stream::VideoPathChoice;
	struct Case {
		VideoPathChoice choice;
		EncoderChoice encoder;
		VideoPath path;
	} const cases[] = {
		{VideoPathChoice::Auto, EncoderChoice::Qsv, VideoPath::Memory},
		// The NVENC module would take textures, but libobs here shares none.
		{VideoPathChoice::Auto, EncoderChoice::Nvenc,
		 quarn::stream::kRendererSharesTextures ? VideoPath::Drawn : VideoPath::Memory},
		{VideoPathChoice::Drawn, EncoderChoice::Qsv, VideoPath::Drawn},
		{VideoPathChoice::Memory, EncoderChoice::Nvenc, VideoPath::Memory},
	};
	for (const auto &c : cases)
		EXPECT_EQ(quarn::stream::choose_video_path(c.choice, c.encoder), c.path);
	EXPECT_EQ(quarn::stream::memory_frame_format(EncoderChoice::Qsv), VIDEO_FORMAT_NV12);
	EXPECT_EQ(quarn::stream::memory_frame_format(EncoderChoice::Nvenc), VIDEO_FORMAT_I420);
}

} // namespace
