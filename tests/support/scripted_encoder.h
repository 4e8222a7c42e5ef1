// A video encoder that emits prepared packets, so that output tests choose
// every timestamp, keyframe flag and drop priority the output sees.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::test {

inline constexpr const char *kScriptedEncoderId = "quarn_test_scripted_video";

// Claims the dynamic-bitrate capability; otherwise like kScriptedEncoderId.
inline constexpr const char *kScriptedDbrEncoderId = "quarn_test_scripted_video_dbr";

struct ScriptedPacket {
	std::vector<uint8_t> data;
	int64_t pts = 0, dts = 0; // in frames of the host's frame rate
	bool keyframe = false;
	int priority = 0;
	int drop_priority = 0;
};

// What an encoder instance plays, and what it saw. Instances find their
// script by the name in their "script" setting.
struct EncoderScript {
	std::vector<uint8_t> extra_data;
	std::vector<ScriptedPacket> packets;
	// Start over when the packets run out, shifting pts and dts by
	// loop_period frames per round; otherwise stop emitting.
	bool loop = false;
	int64_t loop_period = 0;
	// Report an encoder failure (encode answers false) once this many
	// packets were emitted; -1 never.
	int64_t fail_after = -1;

	// Recorded by the encoder.
	std::mutex mutex;
	std::vector<int64_t> bitrate_updates; // "bitrate" of every update()
	int64_t emitted = 0;
	int64_t encode_calls = 0;
};

// Makes a script available under a name (replacing one of the same name).
void set_encoder_script(const std::string &name, std::shared_ptr<EncoderScript> script);
std::shared_ptr<EncoderScript> encoder_script(const std::string &name);

// Registers both scripted encoder types with the running libobs (a
// HostConfig::extra_registrations entry).
void register_scripted_video_encoder();

} // namespace quarn::test
