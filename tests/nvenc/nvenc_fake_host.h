// The host as the NVENC HEVC encoder module sees it, played by the test.
//
// The test executable defines the few libobs functions through which the
// module reaches its host encoder object (registration, name, video info,
// scaling, NV12 textures, rerouting) and FFmpeg's encoder lookup; being
// defined in the executable, they are the ones the loaded module binds to.
#pragma once

#include <obs-module.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nvenc_test {

struct FakeEncoder {
	std::string name = "nvenc test";
	video_output_info video{};
	bool scaling = false;
};

struct HostState {
	bool nv12_textures = true;
	// Registrations the module made: the record and the size it passed.
	std::vector<obs_encoder_info> registered;
	std::vector<size_t> registered_sizes;
	// Ids passed to obs_encoder_create_rerouted.
	std::vector<std::string> reroutes;
	// Encoder names FFmpeg is made to lack, and names it is made to know
	// as another of its encoders (empty: FFmpeg as it is).
	std::vector<std::string> missing_ffmpeg_encoders;
	std::map<std::string, std::string> ffmpeg_aliases;
};

HostState &host();

// What obs_encoder_create_rerouted answers: a value no real instance has.
void *reroute_result();

obs_encoder_t *as_encoder(FakeEncoder &encoder);

// Captured log lines (formatted), at every level.
struct LogLine {
	int level;
	std::string text;
};
void capture_log();
std::vector<LogLine> log_lines();
void clear_log();
// Lines containing `needle`.
size_t log_count(const std::string &needle);
bool log_has(const std::string &needle);
std::string log_text();

// ---------------------------------------------------------------------------
// The module, loaded from the build tree.

std::string build_dir();
std::string module_path();
// A library of the stand-ins in <build>/platform-lib.
std::string platform_lib(const char *file);

struct Module {
	void *handle = nullptr;
	// Loads the module, gives it its pointer and runs obs_module_load.
	bool load(std::string *error);
	// The registered encoder type, or null.
	const obs_encoder_info *info() const;
	void unload_module();
};

// Sets the environment that points the module at the stand-ins and
// simulates one usable NVIDIA adapter (unless already set).
void use_stand_ins();

} // namespace nvenc_test
