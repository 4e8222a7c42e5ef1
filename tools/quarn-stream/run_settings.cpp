/*
 * Translates the run's StreamOptions into the obs_data settings of the video encoder and the
 * output, and reads such settings back as a list for the report. The fill functions write into
 * objects the caller owns. Reading back drops secrets in two ways, by the key's name and by the
 * value.
 */
#include "run_settings.h"

#include "json_writer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

namespace quarn::stream {

// Options left unset are not written, so the encoder's own defaults apply to them. A bframes value
// of 0 still counts as set and is written. Under VBR the peak is twice the target: 6000 kbit/s
// allows 12000.
void fill_video_settings(obs_data_t *video, const StreamOptions &o)
{
	obs_data_set_string(video, "rate_control", o.rate_control.c_str());
	obs_data_set_int(video, "bitrate", o.bitrate_kbps);
	if (o.rate_control == "VBR")
		obs_data_set_int(video, "max_bitrate", 2 * static_cast<long long>(o.bitrate_kbps));
	obs_data_set_int(video, "keyint_sec", o.keyint_sec);
	if (o.bframes)
		obs_data_set_int(video, "bf", *o.bframes);
	// Preset and profile go under key names that depend on the encoder; a null profile_key means
	// there is none to set, and the profile is then dropped.
	const EncoderTuning &tuning = encoder_tuning(o.encoder);
	if (!o.preset.empty())
		obs_data_set_string(video, tuning.preset_key, o.preset.c_str());
	if (!o.profile.empty() && tuning.profile_key)
		obs_data_set_string(video, tuning.profile_key, o.profile.c_str());
}

void fill_output_settings(obs_data_t *output, const StreamOptions &o)
{
	obs_data_set_bool(output, "new_socket_loop_enabled", o.new_socket_loop);
	obs_data_set_bool(output, "low_latency_mode_enabled", o.low_latency);
	obs_data_set_bool(output, "dyn_bitrate", o.dyn_bitrate);
	obs_data_set_string(output, "video_packaging", packaging_name(o.packaging));
	obs_data_set_string(output, "audio_tracks_mode", audio_tracks_name(o.audio_tracks));
	if (!o.bind_ip.empty())
		obs_data_set_string(output, "bind_ip", o.bind_ip.c_str());
	if (o.drop_threshold_ms)
		obs_data_set_int(output, "drop_threshold_ms", *o.drop_threshold_ms);
	// Whole seconds: a fraction waits the next one up.
	obs_data_set_int(output, "connect_timeout_sec",
			 std::max(1L, static_cast<long>(std::ceil(o.connect_timeout_s))));
}

namespace {

// Matches whole words or endings after an underscore, ignoring case: "stream_key" is caught,
// "monkey" is not.
bool secret_key(const std::string &key)
{
	std::string lower = key;
	std::transform(lower.begin(), lower.end(), lower.begin(),
		       [](unsigned char c) { return std::tolower(c); });
	auto ends_with = [&](const std::string &tail) {
		// The length test has to come first, or the unsigned subtraction would wrap for a short
		// key.
		return lower.size() >= tail.size() &&
		       lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0;
	};
	// "key" is the stream key; "keyint_sec" is none.
	for (const char *word : {"key", "password", "passwd", "secret", "token"}) {
		if (lower == word || ends_with(std::string("_") + word))
			return true;
	}
	return false;
}

} // namespace

SettingsList settings_in_effect(obs_data_t *settings, const std::vector<std::string> &secrets)
{
	SettingsList out;
	if (!settings)
		return out;
	// obs_data_item_next releases the current item as it advances. The continue statements, also
	// those inside the switch, still reach it; leaving the loop early would need a release of its
	// own.
	for (obs_data_item_t *item = obs_data_first(settings); item; obs_data_item_next(&item)) {
		std::string name = obs_data_item_get_name(item);
		if (secret_key(name))
			continue;
		std::string json;
		switch (obs_data_item_gettype(item)) {
		case OBS_DATA_STRING: {
			const char *text = obs_data_item_get_string(item);
			std::string value = text ? text : "";
			if (!value.empty() &&
			    std::find(secrets.begin(), secrets.end(), value) != secrets.end())
				continue;
			json = JsonWriter::quote(value);
			break;
		}
		case OBS_DATA_NUMBER:
			if (obs_data_item_numtype(item) == OBS_DATA_NUM_INT) {
				json = std::to_string(obs_data_item_get_int(item));
			} else {
				std::ostringstream number;
				number << obs_data_item_get_double(item);
				json = number.str();
			}
			break;
		case OBS_DATA_BOOLEAN:
			json = obs_data_item_get_bool(item) ? "true" : "false";
			break;
		default:
			continue; // nested objects and arrays are no settings of ours
		}
		out.emplace_back(name, json);
	}
	return out;
}

} // namespace quarn::stream
