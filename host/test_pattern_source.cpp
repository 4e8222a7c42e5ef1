// An asynchronous video source playing the test pattern at the host's frame
// rate, the way a capture source delivers frames.
#include "host/host.h"
#include "host/i420_buffer.h"
#include "host/test_pattern.h"

#include <obs-module.h>
#include <util/platform.h>

#include <atomic>
#include <thread>

namespace quarn::host {
namespace {

// Created by pattern_create and freed by pattern_destroy. The flag is atomic because the
// destroying thread clears it while the loop reads it.
struct PatternSource {
	obs_source_t *source = nullptr;
	bool motion = true;
	std::atomic<bool> running{false};
	std::thread thread;
};

// Runs on the source's own thread. Size and frame rate are read once, so later changes to the
// video settings are not followed.
void pattern_loop(PatternSource *ps)
{
	struct obs_video_info ovi;
	obs_get_video_info(&ovi);
	uint32_t width = ovi.base_width & ~1u, height = ovi.base_height & ~1u;
	uint64_t interval = 1000000000ULL * ovi.fps_den / ovi.fps_num;

	TestPattern pattern(width, height, ps->motion);
	I420Buffer picture(width, height);

	uint64_t next = os_gettime_ns();
	for (uint64_t index = 0; ps->running; index++) {
		// The mark is decided from the frame's own timestamp, not the time of drawing, so late
		// drawing does not shift it.
		pattern.draw(index, ps->motion && sync_mark_lit(next), picture.planes());
		struct obs_source_frame2 frame = picture.source_frame(next);
		obs_source_output_video2(ps->source, &frame);

		// Advancing an absolute deadline keeps sleep errors from adding up.
		next += interval;
		os_sleepto_ns(next);
	}
}

void *pattern_create(obs_data_t *settings, obs_source_t *source)
{
	auto *ps = new PatternSource;
	ps->source = source;
	ps->motion = obs_data_get_bool(settings, "motion");
	// Set before the thread starts, or the loop could end at once.
	ps->running = true;
	ps->thread = std::thread(pattern_loop, ps);
	return ps;
}

void pattern_destroy(void *data)
{
	auto *ps = static_cast<PatternSource *>(data);
	ps->running = false;
	// The loop still uses ps, so it must finish before the delete.
	ps->thread.join();
	delete ps;
}

} // namespace

void register_test_pattern_source()
{
	struct obs_source_info info = {};
	info.id = kPatternSourceId;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
	info.get_name = [](void *) -> const char * { return "Test pattern"; };
	info.create = pattern_create;
	info.destroy = pattern_destroy;
	info.get_defaults = [](obs_data_t *settings) {
		obs_data_set_default_bool(settings, "motion", true);
	};
	obs_register_source(&info);
}

} // namespace quarn::host
