// An FLV file of the moving test pattern encoded with libx265 and a tone
// encoded as AAC, packaged by the output's own FLV code in either of its
// packagings: FLV codec id 12 (Annex-B) or enhanced RTMP (hvc1). What a
// publisher of files (quarn-publish) is fed; what reaches the server is
// then checked with the independent reader of tools/support.
#pragma once

#include <filesystem>
#include <string>

namespace quarn::test {

struct TestFlvOptions {
	double seconds = 10;
	int video_kbps = 2500;
	int width = 640, height = 360, fps = 30;
	int keyframe_interval = 60;
	bool enhanced = false;
	bool audio = true;
};

// Writes the file; throws std::runtime_error when the encoders fail.
void write_test_flv(const std::filesystem::path &path, const TestFlvOptions &options);

} // namespace quarn::test
