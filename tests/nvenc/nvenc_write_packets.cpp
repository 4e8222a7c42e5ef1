// Encodes the moving test pattern with the NVENC module's texture path on the
// stand-ins and writes what came out as an HEVC fixture folder (extra data,
// packets with their timestamps, keyframe flags and priorities), for tests
// that stream what the module made through the real host. The module runs in
// this program's libobs double: libobs here offers no shared textures.
//
//   nvenc_write_packets DIR FRAMES BFRAMES KEYINT_SEC [WIDTH HEIGHT KBPS]
#include "nvenc_test_support.h"

#include "tests/support/hevc_fixture.h"
#include "tools/support/yuv_frame.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace nvenc_test;

int main(int argc, char **argv)
{
	if (argc != 5 && argc != 8) {
		fprintf(stderr, "usage: %s DIR FRAMES BFRAMES KEYINT_SEC [WIDTH HEIGHT KBPS]\n",
			argv[0]);
		return 2;
	}
	const std::string dir = argv[1];
	const int frames = atoi(argv[2]), bframes = atoi(argv[3]), keyint = atoi(argv[4]);
	const uint32_t width = argc == 8 ? uint32_t(atoi(argv[5])) : 320;
	const uint32_t height = argc == 8 ? uint32_t(atoi(argv[6])) : 240;
	const int kbps = argc == 8 ? atoi(argv[7]) : 500;

	use_stand_ins();
	capture_log();
	Module module;
	std::string error;
	if (!module.load(&error) || !module.info()) {
		fprintf(stderr, "the NVENC module did not load: %s\n%s", error.c_str(),
			log_text().c_str());
		return 1;
	}
	EncoderRun run(module.info(), width, height, 30, 1);
	obs_data_set_int(run.settings(), "bf", bframes);
	obs_data_set_int(run.settings(), "keyint_sec", keyint);
	obs_data_set_int(run.settings(), "bitrate", kbps);
	obs_data_set_string(run.settings(), "rate_control", "CBR");
	obs_data_set_string(run.settings(), "preset", "hp");
	if (!run.create()) {
		fprintf(stderr, "the encoder fell back:\n%s", log_text().c_str());
		return 1;
	}
	SharedTexture *texture = run.gpu().make_shared_texture();
	for (int i = 0; i < frames; i++) {
		std::vector<uint8_t> picture =
			quarn::support::make_moving_pattern(int(width), int(height), i).nv12();
		if (!run.submit(*texture, picture, i)) {
			fprintf(stderr, "frame %d failed:\n%s", i, log_text().c_str());
			return 1;
		}
	}

	quarn::support::HevcFixture fixture;
	fixture.width = int(width);
	fixture.height = int(height);
	fixture.fps_num = 30;
	fixture.fps_den = 1;
	fixture.extradata = run.extra_data();
	for (const Packet &p : run.packets()) {
		quarn::support::HevcPacket packet;
		packet.data = p.data;
		packet.pts = p.pts;
		packet.dts = p.dts;
		packet.keyframe = p.keyframe;
		packet.priority = p.drop_priority;
		fixture.packets.push_back(std::move(packet));
	}
	fixture.save(dir);
	run.destroy();
	printf("%zu packets\n", fixture.packets.size());
	return 0;
}
