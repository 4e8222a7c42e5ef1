/* Settings of the NVENC HEVC encoder: defaults, the property sheet and the
 * visibility rules that follow the rate control. */
#include "nvenc_internal.h"

#include <util/dstr.h>

/* Supplies the starting values of the encoder settings, builds the property sheet that edits them,
   and adapts that sheet when the rate control changes. The parts are tied together by the setting
   keys, so a key renamed in one place must be renamed wherever it appears. The sheet hooks the
   visibility callback to the rate-control list, and the callback then finds the other properties
   by name and the presets by their position in the list. */
void nvenc_get_defaults(obs_data_t *settings)
{
	obs_data_set_default_int(settings, "bitrate", 2500);
	obs_data_set_default_int(settings, "max_bitrate", 5000);
	obs_data_set_default_int(settings, "keyint_sec", 0);
	obs_data_set_default_int(settings, "cqp", 20);
	/* This is the stored value of a list item, not its label. With it the visibility callback
	   shows "bitrate" and hides "max_bitrate" and "cqp". */
	obs_data_set_default_string(settings, "rate_control", "CBR");
	obs_data_set_default_string(settings, "preset", "hq");
	obs_data_set_default_string(settings, "profile", "high");
	obs_data_set_default_bool(settings, "psycho_aq", true);
	obs_data_set_default_int(settings, "gpu", 0);
	obs_data_set_default_int(settings, "bf", 2);
}

bool nvenc_rc_modified(obs_properties_t *props, obs_property_t *property, obs_data_t *settings)
{
	UNUSED_PARAMETER(property);
	const char *rc = obs_data_get_string(settings, "rate_control");
	/* The comparisons ignore case. A value that matches none of the three, "CBR" included, is
	   handled as plain bitrate control. */
	bool cqp = astrcmpi(rc, "CQP") == 0;
	bool vbr = astrcmpi(rc, "VBR") == 0;
	bool lossless = astrcmpi(rc, "lossless") == 0;

	obs_property_set_visible(obs_properties_get(props, "bitrate"), !cqp && !lossless);
	obs_property_set_visible(obs_properties_get(props, "max_bitrate"), vbr);
	obs_property_set_visible(obs_properties_get(props, "cqp"), cqp);

	/* Lossless encoding has only the "mq" and "hp" presets. */
	obs_property_t *preset = obs_properties_get(props, "preset");
	size_t count = obs_property_list_item_count(preset);
	for (size_t i = 0; i < count; i++) {
		/* Positions 0 and 3 are "mq" and "hp" in the presets array of nvenc_get_properties, so the
		   two must change together. Without lossless the result is false for each item, which
		   enables again what an earlier call disabled. */
		bool disabled = lossless && i != 0 && i != 3;
		obs_property_list_item_disable(preset, i, disabled);
	}
	/* True asks OBS to redraw the sheet with the new visibility. */
	return true;
}

obs_properties_t *nvenc_get_properties(void *data)
{
	UNUSED_PARAMETER(data);
	obs_properties_t *props = obs_properties_create();
	obs_property_t *p;

	p = obs_properties_add_list(props, "rate_control", obs_module_text("RateControl"),
				    OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(p, "CBR", "CBR");
	obs_property_list_add_string(p, "CQP", "CQP");
	obs_property_list_add_string(p, "VBR", "VBR");
	obs_property_list_add_string(p, obs_module_text("Lossless"), "lossless");
	/* The callback looks the other properties up when it runs, so they may be added after this
	   line. */
	obs_property_set_modified_callback(p, nvenc_rc_modified);

	p = obs_properties_add_int(props, "bitrate", obs_module_text("Bitrate"), 50, 300000, 50);
	obs_property_int_set_suffix(p, " Kbps");
	p = obs_properties_add_int(props, "max_bitrate", obs_module_text("MaxBitrate"), 50, 300000,
				   50);
	obs_property_int_set_suffix(p, " Kbps");

	obs_properties_add_int(props, "cqp", obs_module_text("NVENC.CQLevel"), 1, 30, 1);
	obs_properties_add_int(props, "keyint_sec", obs_module_text("KeyframeIntervalSec"), 0, 10,
			       1);

	p = obs_properties_add_list(props, "preset", obs_module_text("Preset"), OBS_COMBO_TYPE_LIST,
				    OBS_COMBO_FORMAT_STRING);
	static const char *const presets[] = {"mq", "hq", "default", "hp", "ll", "llhq", "llhp"};
	for (size_t i = 0; i < sizeof(presets) / sizeof(presets[0]); i++) {
		struct dstr key = {0};
		dstr_printf(&key, "NVENC.Preset.%s", presets[i]);
		obs_property_list_add_string(p, obs_module_text(key.array), presets[i]);
		/* Freed only after the item is added, because the text lookup answers the key itself when
		   there is no translation. */
		dstr_free(&key);
	}

	p = obs_properties_add_list(props, "profile", obs_module_text("Profile"),
				    OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	obs_property_list_add_string(p, "main", "main");
	obs_property_list_add_string(p, "main10", "main10");
	obs_property_list_add_string(p, "frext", "frext");

	p = obs_properties_add_bool(props, "lookahead", obs_module_text("NVENC.LookAhead"));
	obs_property_set_long_description(p, obs_module_text("NVENC.LookAhead.ToolTip"));
	p = obs_properties_add_bool(props, "psycho_aq",
				    obs_module_text("NVENC.PsychoVisualTuning"));
	obs_property_set_long_description(p, obs_module_text("NVENC.PsychoVisualTuning.ToolTip"));

	obs_properties_add_int(props, "gpu", obs_module_text("GPU"), 0, 8, 1);
	obs_properties_add_int(props, "bf", obs_module_text("BFrames"), 0, 4, 1);
	return props;
}
