/* Defaults and the property sheet of the stream output. */
#include <obs-module.h>

#include "audio_tracks.h"
#include "module_text.h"
#include "net_if.h"
#include "rtmp_stream_output.h"
#include "video_packaging.h"

void rtmp_stream_defaults(obs_data_t *defaults)
{
	obs_data_set_default_int(defaults, "drop_threshold_ms", 700);
	/* Exactly 700 + 200, the smallest gap packet_queue_set_thresholds allows between the two
	   thresholds. This value, the shutdown time and the connect timeout have no control on the
	   sheet below. */
	obs_data_set_default_int(defaults, "pframe_drop_threshold_ms", 900);
	obs_data_set_default_int(defaults, "max_shutdown_time_sec", 30);
	obs_data_set_default_int(defaults, "connect_timeout_sec", 30);
	obs_data_set_default_string(defaults, "bind_ip", "default");
	obs_data_set_default_bool(defaults, "new_socket_loop_enabled", false);
	obs_data_set_default_bool(defaults, "low_latency_mode_enabled", false);
	obs_data_set_default_string(defaults, VIDEO_PACKAGING_SETTING, VIDEO_PACKAGING_CODEC12);
	obs_data_set_default_string(defaults, AUDIO_TRACKS_MODE_SETTING, AUDIO_TRACKS_STREAMS);
}

/* The instance is not needed: the sheet is the same before one exists. */
obs_properties_t *rtmp_stream_properties(void *unused)
{
	UNUSED_PARAMETER(unused);

	obs_properties_t *props = obs_properties_create();
	/* Milliseconds, from 200 to 10000 in steps of 100. Choosing 1000 while the P-frame threshold
	   stays at 900 makes the queue raise the latter to 1200. */
	obs_properties_add_int(props, "drop_threshold_ms", module_text("RTMPStream.DropThreshold"),
			       200, 10000, 100);

	obs_property_t *bind =
		obs_properties_add_list(props, "bind_ip", module_text("RTMPStream.BindIP"),
					OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	/* Added first so that it heads the list, and with the same value as the "bind_ip" default, so
	   an untouched setting selects it even when no address is found. */
	obs_property_list_add_string(bind, module_text("Default"), "default");

	struct bind_address_list addresses = {0};
	list_bind_addresses(&addresses);
	for (size_t i = 0; i < addresses.items.num; i++) {
		struct bind_address *item = &addresses.items.array[i];
		/* The label is what the user sees and the address is what gets stored. libobs duplicates
		   both strings, which is why the address list can be freed right after the loop. */
		obs_property_list_add_string(bind, item->label, item->address);
	}
	free_bind_addresses(&addresses);

	obs_properties_add_bool(props, "new_socket_loop_enabled",
				module_text("RTMPStream.NewSocketLoop"));
	obs_properties_add_bool(props, "low_latency_mode_enabled",
				module_text("RTMPStream.LowLatencyMode"));

	obs_property_t *packaging = obs_properties_add_list(
		props, VIDEO_PACKAGING_SETTING, module_text("RTMPStream.VideoPackaging"),
		OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	/* The stored values are the same constants the defaults use, so a translated label never ends
	   up in the settings. */
	obs_property_list_add_string(packaging, module_text("RTMPStream.VideoPackaging.Codec12"),
				     VIDEO_PACKAGING_CODEC12);
	obs_property_list_add_string(packaging, module_text("RTMPStream.VideoPackaging.Enhanced"),
				     VIDEO_PACKAGING_ENHANCED);
	obs_property_list_add_string(packaging, module_text("RTMPStream.VideoPackaging.Auto"),
				     VIDEO_PACKAGING_AUTO);

	obs_property_t *tracks = obs_properties_add_list(
		props, AUDIO_TRACKS_MODE_SETTING, module_text("RTMPStream.AudioTracksMode"),
		OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(tracks, module_text("RTMPStream.AudioTracksMode.Streams"),
				     AUDIO_TRACKS_STREAMS);
	obs_property_list_add_string(tracks, module_text("RTMPStream.AudioTracksMode.Multitrack"),
				     AUDIO_TRACKS_MULTITRACK);
	/* Ownership of the sheet passes to the caller, which has to destroy it. */
	return props;
}
