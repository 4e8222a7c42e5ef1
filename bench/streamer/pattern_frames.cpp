// Writes the streamer's test pattern as raw I420 frames to standard output,
// as the memory path draws it at the given rate (frame n with the sync mark
// of the time n / fps), for FFmpeg to encode the same picture in the
// streamer benchmark.
//
//   pattern_frames WIDTHxHEIGHT FPS FRAMES | ffmpeg -f rawvideo -pix_fmt yuv420p -s WxH ...
#include "host/test_pattern.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
	unsigned width = 0, height = 0;
	if (argc != 4 || std::sscanf(argv[1], "%ux%u", &width, &height) != 2) {
		std::fprintf(stderr, "usage: pattern_frames WIDTHxHEIGHT FPS FRAMES\n");
		return 2;
	}
	const unsigned long fps = std::strtoul(argv[2], nullptr, 10);
	const unsigned long frames = std::strtoul(argv[3], nullptr, 10);
	if (fps == 0)
		return 2;
	quarn::host::TestPattern pattern(width, height, true);
	const size_t luma = size_t(pattern.width()) * pattern.height();
	std::vector<uint8_t> picture(luma * 3 / 2);
	quarn::host::FramePlanes planes;
	planes.data[0] = picture.data();
	planes.data[1] = picture.data() + luma;
	planes.data[2] = picture.data() + luma + luma / 4;
	planes.linesize[0] = pattern.width();
	planes.linesize[1] = planes.linesize[2] = pattern.width() / 2;
	for (unsigned long n = 0; n < frames; n++) {
		uint64_t at = n * 1000000000ULL / fps;
		pattern.draw(n, quarn::host::sync_mark_lit(at), planes);
		if (std::fwrite(picture.data(), 1, picture.size(), stdout) != picture.size())
			return 1;
	}
	return 0;
}
