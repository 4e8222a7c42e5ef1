// An audio source playing a sine tone, delivered in 10 ms blocks in real
// time the way a capture device delivers sound (kSoundLeadNs ahead). With "beeps" (the default)
// the tone sounds in the first half of every second of the clock and is
// silent in the second, starting with the test pattern's sync mark: a
// recording's sound and picture can be lined up by them.
#include "host/host.h"
#include "host/test_pattern.h"

#include <obs-module.h>
#include <util/platform.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace quarn::host {
namespace {

struct ToneSource {
	obs_source_t *source = nullptr;
	double frequency = 440.0;
	bool beeps = true;
	std::atomic<bool> running{false};
	std::thread thread;
};

void tone_loop(ToneSource *ts)
{
	struct obs_audio_info oai;
	obs_get_audio_info(&oai);
	const uint32_t rate = oai.samples_per_sec;
	const uint32_t block = rate / 100;
	std::vector<float> samples(block);

	struct obs_source_audio audio = {};
	audio.frames = block;
	audio.speakers = SPEAKERS_MONO;
	audio.format = AUDIO_FORMAT_FLOAT;
	audio.samples_per_sec = rate;

	uint64_t start = os_gettime_ns();
	for (uint64_t done = 0; ts->running; done += block) {
		audio.timestamp = start + done * 1000000000ULL / rate;
		for (uint32_t i = 0; i < block; i++) {
			uint64_t clock = audio.timestamp + i * 1000000000ULL / rate;
			// A beep starts at a rising zero crossing, on the second.
			double t = ts->beeps ? static_cast<double>(clock % 1000000000ULL) / 1e9
					     : static_cast<double>(done + i) / rate;
			bool on = !ts->beeps || sync_mark_lit(clock);
			samples[i] = on ? static_cast<float>(
						  0.25 * std::sin(2.0 * M_PI * ts->frequency * t))
					: 0.0f;
		}
		audio.data[0] = reinterpret_cast<const uint8_t *>(samples.data());
		obs_source_output_audio(ts->source, &audio);
		os_sleepto_ns(start + (done + block) * 1000000000ULL / rate - kSoundLeadNs);
	}
}

void *tone_create(obs_data_t *settings, obs_source_t *source)
{
	auto *ts = new ToneSource;
	ts->source = source;
	ts->frequency = obs_data_get_double(settings, "frequency");
	ts->beeps = obs_data_get_bool(settings, "beeps");
	ts->running = true;
	ts->thread = std::thread(tone_loop, ts);
	return ts;
}

void tone_destroy(void *data)
{
	auto *ts = static_cast<ToneSource *>(data);
	ts->running = false;
	// Waits out the block in progress; deleting earlier would leave the loop reading freed memory.
	ts->thread.join();
	delete ts;
}

} // namespace

void register_tone_source()
{
	struct obs_source_info info = {};
	info.id = kToneSourceId;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_AUDIO;
	info.get_name = [](void *) -> const char * { return "Test tone"; };
	info.create = tone_create;
	info.destroy = tone_destroy;
	info.get_defaults = [](obs_data_t *settings) {
		obs_data_set_default_double(settings, "frequency", 440.0);
		obs_data_set_default_bool(settings, "beeps", true);
	};
	obs_register_source(&info);
}

} // namespace quarn::host
