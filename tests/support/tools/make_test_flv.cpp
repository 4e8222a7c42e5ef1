// Writes an FLV file of the moving test pattern (HEVC) and a tone (AAC), for
// feeding publishers such as quarn-publish:
//   make_test_flv OUT.flv [--seconds S] [--kbps K] [--size WxH] [--enhanced]
//                 [--no-audio]
#include "tests/support/test_flv.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char **argv)
{
	quarn::test::TestFlvOptions o;
	std::string out;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		bool has_value = i + 1 < argc;
		if (arg == "--seconds" && has_value) {
			o.seconds = std::atof(argv[++i]);
		} else if (arg == "--kbps" && has_value) {
			o.video_kbps = std::atoi(argv[++i]);
		} else if (arg == "--size" && has_value &&
			   std::sscanf(argv[++i], "%dx%d", &o.width, &o.height) == 2) {
		} else if (arg == "--enhanced") {
			o.enhanced = true;
		} else if (arg == "--no-audio") {
			o.audio = false;
		} else if (out.empty() && arg[0] != '-') {
			out = arg;
		} else {
			out.clear();
			break;
		}
	}
	if (out.empty() || o.seconds <= 0 || o.video_kbps <= 0 || o.width <= 0 || o.height <= 0) {
		std::fprintf(stderr, "usage: make_test_flv OUT.flv [--seconds S] [--kbps K] "
				     "[--size WxH] [--enhanced] [--no-audio]\n");
		return 2;
	}
	try {
		quarn::test::write_test_flv(out, o);
	} catch (const std::exception &e) {
		std::fprintf(stderr, "make_test_flv: %s\n", e.what());
		return 1;
	}
	return 0;
}
