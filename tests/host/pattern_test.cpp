// The test pattern as both video paths draw it: the frame number and the
// sync mark read back from every size the streamer takes, NV12 and I420
// holding the same picture, rows of any stride left alone past the
// picture, motion in every part of a moving pattern, and a still pattern
// that never changes.
#include <gtest/gtest.h>

#include "host/test_pattern.h"

#include <vector>

using quarn::host::FramePlanes;
using quarn::host::TestPattern;

namespace {

// A frame with rows `pad` bytes longer than the picture, padding 0xAA.
struct Frame {
	Frame(uint32_t width, uint32_t height, FramePlanes::Layout layout, uint32_t pad)
	    : w(width), h(height), stride(width + pad),
	      chroma_stride(layout == FramePlanes::Layout::NV12 ? width + pad : width / 2 + pad),
	      y(size_t(stride) * height, 0xAA), c1(size_t(chroma_stride) * height / 2, 0xAA),
	      c2(size_t(chroma_stride) * height / 2, 0xAA)
	{
		planes.layout = layout;
		planes.data[0] = y.data();
		planes.data[1] = c1.data();
		planes.data[2] = c2.data();
		planes.linesize[0] = stride;
		planes.linesize[1] = planes.linesize[2] = chroma_stride;
	}
	uint32_t w, h, stride, chroma_stride;
	std::vector<uint8_t> y, c1, c2;
	FramePlanes planes;

	uint8_t luma(uint32_t x, uint32_t row) const { return y[size_t(row) * stride + x]; }
	uint8_t u(uint32_t x, uint32_t row) const
	{
		return planes.layout == FramePlanes::Layout::NV12
			       ? c1[size_t(row) * chroma_stride + 2 * x]
			       : c1[size_t(row) * chroma_stride + x];
	}
	uint8_t v(uint32_t x, uint32_t row) const
	{
		return planes.layout == FramePlanes::Layout::NV12
			       ? c1[size_t(row) * chroma_stride + 2 * x + 1]
			       : c2[size_t(row) * chroma_stride + x];
	}
};

const std::pair<uint32_t, uint32_t> kSizes[] = {
	{64, 64}, {320, 240}, {642, 362}, {1280, 720}, {1920, 1080}};

TEST(Pattern, FrameNumberAndMarkReadBack)
{
	for (auto [w, h] : kSizes) {
		SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
		TestPattern pattern(w, h, true);
		const uint32_t bits = quarn::host::pattern_code(w, h).bits;
		ASSERT_GE(bits, 8u);
		const uint64_t mask = (uint64_t(1) << bits) - 1;
		for (uint64_t index : {uint64_t(0), uint64_t(1), uint64_t(77), mask, mask + 5}) {
			for (bool lit : {false, true}) {
				Frame f(w, h, FramePlanes::Layout::NV12, 8);
				pattern.draw(index, lit, f.planes);
				auto marks = quarn::host::read_pattern_marks(f.y.data(), f.stride, w, h);
				ASSERT_TRUE(marks.has_value()) << index;
				EXPECT_EQ(marks->frame_number, index & mask);
				EXPECT_EQ(marks->mark_lit, lit);
			}
		}
	}
}

TEST(Pattern, Nv12AndI420HoldTheSamePictureAndKeepThePadding)
{
	for (auto [w, h] : kSizes) {
		SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
		TestPattern pattern(w, h, true);
		for (uint64_t index : {0, 13, 400}) {
			Frame nv12(w, h, FramePlanes::Layout::NV12, 24);
			Frame i420(w, h, FramePlanes::Layout::I420, 8);
			pattern.draw(index, index % 2, nv12.planes);
			pattern.draw(index, index % 2, i420.planes);
			int luma_diffs = 0, chroma_diffs = 0;
			for (uint32_t row = 0; row < h; row++)
				for (uint32_t x = 0; x < w; x++)
					luma_diffs += nv12.luma(x, row) != i420.luma(x, row);
			for (uint32_t row = 0; row < h / 2; row++)
				for (uint32_t x = 0; x < w / 2; x++)
					chroma_diffs += nv12.u(x, row) != i420.u(x, row) ||
							nv12.v(x, row) != i420.v(x, row);
			EXPECT_EQ(luma_diffs, 0);
			EXPECT_EQ(chroma_diffs, 0);
			for (const Frame *f : {&nv12, &i420}) {
				int touched = 0;
				for (uint32_t row = 0; row < h; row++)
					for (uint32_t x = w; x < f->stride; x++)
						touched += f->y[size_t(row) * f->stride + x] != 0xAA;
				const uint32_t used = f->planes.layout == FramePlanes::Layout::NV12 ? w : w / 2;
				for (uint32_t row = 0; row < h / 2; row++)
					for (uint32_t x = used; x < f->chroma_stride; x++)
						touched += f->c1[size_t(row) * f->chroma_stride + x] != 0xAA;
				EXPECT_EQ(touched, 0);
			}
		}
	}
}

// Motion in every band of the picture from one frame to the next (an
// encoder has work everywhere but the ramp); none in a still pattern.
TEST(Pattern, MovesEverywhereButTheRampAndAStillPatternStaysStill)
{
	const uint32_t w = 320, h = 240;
	for (bool motion : {true, false}) {
		SCOPED_TRACE(motion ? "moving" : "still");
		TestPattern pattern(w, h, motion);
		Frame a(w, h, FramePlanes::Layout::I420, 0), b(w, h, FramePlanes::Layout::I420, 0);
		pattern.draw(10, false, a.planes);
		pattern.draw(11, true, b.planes);
		auto changed_rows = [&](uint32_t from, uint32_t to) {
			int rows = 0;
			for (uint32_t row = from; row < to; row++) {
				for (uint32_t x = 0; x < w; x++) {
					if (a.luma(x, row) != b.luma(x, row)) {
						rows++;
						break;
					}
				}
			}
			return rows;
		};
		const uint32_t bars_end = h * 2 / 3, band_end = bars_end + h / 6;
		if (motion) {
			EXPECT_EQ(changed_rows(0, bars_end), int(bars_end)) << "the bars scroll";
			EXPECT_EQ(changed_rows(bars_end, band_end), int(band_end - bars_end))
				<< "the texture scrolls";
		} else {
			EXPECT_EQ(changed_rows(0, h), 0);
			EXPECT_EQ(a.y, b.y);
			EXPECT_EQ(a.c1, b.c1);
			EXPECT_EQ(a.c2, b.c2);
		}
	}
}

} // namespace
