/*
 * Plays prepared packets through libobs as if a video encoder had produced them. A test stores a
 * script under a name and puts that name in the encoder's settings; creation looks it up, and each
 * encode call hands out the next packet whatever the frame holds. The script also collects call
 * counts and bitrate changes, under its own mutex, for the test to inspect.
 */
#include "tests/support/scripted_encoder.h"
#include "host/host.h"

#include <obs-module.h>

#include <map>

namespace quarn::test {
namespace {

std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<EncoderScript>> registry;

struct ScriptedEncoder {
	// Shared ownership keeps the script alive for this encoder even if the registry entry is
	// replaced.
	std::shared_ptr<EncoderScript> script;
	// The packet given to libobs points into this buffer, so its bytes last only until the next
	// packet or the encoder's destruction.
	std::vector<uint8_t> current; // bytes of the last packet handed out
	size_t next = 0;
	int64_t round = 0;
};

void *scripted_create(obs_data_t *settings, obs_encoder_t *)
{
	auto script = encoder_script(obs_data_get_string(settings, "script"));
	if (!script) {
		blog(LOG_WARNING, "[scripted encoder] no script named '%s'",
		     obs_data_get_string(settings, "script"));
		return nullptr;
	}
	auto *enc = new ScriptedEncoder;
	enc->script = std::move(script);
	return enc;
}

void scripted_destroy(void *data)
{
	delete static_cast<ScriptedEncoder *>(data);
}

bool scripted_encode(void *data, struct encoder_frame *, struct encoder_packet *packet,
		     bool *received)
{
	auto *enc = static_cast<ScriptedEncoder *>(data);
	EncoderScript &script = *enc->script;
	std::lock_guard lock(script.mutex);
	*received = false;
	script.encode_calls++;

	// Simulates an encoder failure: with fail_after 3, three packets come out and the next call
	// fails. A negative value turns this off. The count belongs to the script, so encoders sharing
	// it share the limit.
	if (script.fail_after >= 0 && script.emitted >= script.fail_after)
		return false;
	if (enc->next >= script.packets.size()) {
		// A finished script without looping is no error: the call succeeds but delivers no packet.
		if (!script.loop || script.packets.empty())
			return true;
		enc->next = 0;
		enc->round++;
	}

	const ScriptedPacket &src = script.packets[enc->next++];
	// Moves each repetition on in time so that timestamps need not restart. With a loop_period of
	// 60, a packet at pts 5 comes out at 125 in round 2.
	int64_t shift = enc->round * script.loop_period;
	enc->current = src.data;
	packet->data = enc->current.data();
	packet->size = enc->current.size();
	packet->pts = src.pts + shift;
	packet->dts = src.dts + shift;
	packet->keyframe = src.keyframe;
	packet->priority = src.priority;
	packet->drop_priority = src.drop_priority;
	packet->type = OBS_ENCODER_VIDEO;
	script.emitted++;
	*received = true;
	return true;
}

bool scripted_update(void *data, obs_data_t *settings)
{
	auto *enc = static_cast<ScriptedEncoder *>(data);
	std::lock_guard lock(enc->script->mutex);
	// Only records the requested bitrate; the scripted packets stay the same.
	enc->script->bitrate_updates.push_back(obs_data_get_int(settings, "bitrate"));
	return true;
}

bool scripted_extra_data(void *data, uint8_t **extra_data, size_t *size)
{
	auto *enc = static_cast<ScriptedEncoder *>(data);
	*extra_data = enc->script->extra_data.data();
	*size = enc->script->extra_data.size();
	// The pointer set above leads into the script's own vector, so a test must not change
	// extra_data while an encoder uses it. Empty data answers false.
	return !enc->script->extra_data.empty();
}

void scripted_video_info(void *, struct video_scale_info *info)
{
	info->format = VIDEO_FORMAT_NV12;
}

void register_type(const char *id, uint32_t caps)
{
	struct obs_encoder_info info = {};
	info.id = id;
	info.type = OBS_ENCODER_VIDEO;
	info.codec = "hevc";
	info.get_name = [](void *) -> const char * { return "Scripted video"; };
	info.create = scripted_create;
	info.destroy = scripted_destroy;
	info.encode = scripted_encode;
	info.update = scripted_update;
	info.get_extra_data = scripted_extra_data;
	info.get_video_info = scripted_video_info;
	info.get_defaults = [](obs_data_t *settings) {
		obs_data_set_default_int(settings, "bitrate", 2500);
	};
	info.caps = caps;
	obs_register_encoder(&info);
}

} // namespace

void set_encoder_script(const std::string &name, std::shared_ptr<EncoderScript> script)
{
	std::lock_guard lock(registry_mutex);
	// Replacing a script affects only encoders created afterwards.
	registry[name] = std::move(script);
}

std::shared_ptr<EncoderScript> encoder_script(const std::string &name)
{
	std::lock_guard lock(registry_mutex);
	auto it = registry.find(name);
	return it == registry.end() ? nullptr : it->second;
}

void register_scripted_video_encoder()
{
	register_type(kScriptedEncoderId, 0);
	// Behaves like the first type but tells libobs that its bitrate can change while it runs.
	register_type(kScriptedDbrEncoderId, OBS_ENCODER_CAP_DYN_BITRATE);
}

} // namespace quarn::test
