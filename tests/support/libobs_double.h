// A double of libobs for what the real libobs cannot serve on this machine:
// the NVENC HEVC encoder's texture path. libobs 29 on Linux shares no NV12
// textures, so under it the encoder always hands itself over to the host's
// FFmpeg encoder; every other test of the encoders runs in the one real host
// (tests/host).
//
// A program that links this defines the few libobs functions through which
// a module reaches its host encoder object (registration, name, video info,
// scaling, NV12 textures, rerouting) and FFmpeg's encoder lookup; being
// defined in the executable (which must export its symbols), they are the
// ones a module the program loads binds to. Such a program must not start
// the real libobs.
#pragma once

#include <obs-module.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::libobs_double {

// The host's encoder object a module instance is created for.
struct FakeEncoder {
	std::string name = "encoder under test";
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
// A module loaded into the double.

struct LoadedModule {
	void *handle = nullptr;
	// Loads the module file, gives it its pointer and runs obs_module_load.
	bool load(const std::string &path, std::string *error);
	// The encoder type it registered last, or null.
	const obs_encoder_info *info() const;
	void unload_module();
};

} // namespace quarn::libobs_double
