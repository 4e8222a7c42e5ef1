/*
 * Entry points of the stream output module: start the socket layer, register
 * the one output type, and keep the module's translated texts.
 */
#include <obs-module.h>
#include <util/text-lookup.h>

#include "module_text.h"
#include "rtmp_stream_output.h"
#include "socket_compat.h"

/* The libobs API this module is built against: 25.0.4. */
#define RTMP_OUTPUT_API_VERSION 0x19000004u

static obs_module_t *module_handle;
static lookup_t *module_lookup;

MODULE_EXPORT void obs_module_set_pointer(obs_module_t *module);
MODULE_EXPORT uint32_t obs_module_ver(void);
MODULE_EXPORT const char *obs_module_description(void);

void obs_module_set_pointer(obs_module_t *module)
{
	module_handle = module;
}

uint32_t obs_module_ver(void)
{
	return RTMP_OUTPUT_API_VERSION;
}

const char *module_text(const char *key)
{
	const char *text = key;
	if (module_lookup)
		text_lookup_getstr(module_lookup, key, &text);
	return text ? text : key;
}

static const char *rtmp_stream_getname(void *type_data)
{
	UNUSED_PARAMETER(type_data);
	return module_text("RTMPStream");
}

static const struct obs_output_info rtmp_output_info = {
	.id = "quarn_rtmp_output",
	.flags = OBS_OUTPUT_AV | OBS_OUTPUT_ENCODED | OBS_OUTPUT_SERVICE | OBS_OUTPUT_MULTI_TRACK,
	.get_name = rtmp_stream_getname,
	.create = rtmp_stream_create,
	.destroy = rtmp_stream_destroy,
	.start = rtmp_stream_start,
	.stop = rtmp_stream_stop,
	.encoded_packet = rtmp_stream_encoded_packet,
	/* Settings take effect at the next start, so there is no update. */
	.get_defaults = rtmp_stream_defaults,
	.get_properties = rtmp_stream_properties,
	.get_total_bytes = rtmp_stream_total_bytes,
	.get_dropped_frames = rtmp_stream_dropped_frames,
	.get_congestion = rtmp_stream_congestion,
	.get_connect_time_ms = rtmp_stream_connect_time,
	.encoded_video_codecs = "hevc",
	.encoded_audio_codecs = "aac",
};

bool obs_module_load(void)
{
	WSADATA wsad;
	/* A failed start is not fatal here: connections then fail later with
	 * the socket error the client records. */
	WSAStartup(0x0202, &wsad);
	obs_register_output_s(&rtmp_output_info, sizeof(rtmp_output_info));
	return true;
}

void obs_module_unload(void)
{
	WSACleanup();
}

void obs_module_set_locale(const char *locale)
{
	if (module_lookup)
		text_lookup_destroy(module_lookup);
	module_lookup = obs_module_load_locale(module_handle, "en-US", locale);
}

void obs_module_free_locale(void)
{
	text_lookup_destroy(module_lookup);
	module_lookup = NULL;
}

const char *obs_module_description(void)
{
	return "OBS core RTMP outputs";
}
