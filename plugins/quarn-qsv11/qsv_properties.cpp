/*
 * Tells the host which settings the encoder has, what they start as and which of them to show. The
 * setting names hold it together: a default, its control on the sheet and the visibility callback
 * find each other only by the same string. The host asks for the sheet, and the callback
 * registered on the rate-control list then shows or hides the controls whenever that choice
 * changes.
 */
#include "qsv_properties.h"
#include "cpu_generation.h"

#include <util/dstr.h>

// The entry with the null name ends the walk in add_rate_control_modes; without it the loop would
// run past the array.
const rate_control_mode rate_control_modes[] = {
	{"CBR", false}, {"VBR", false}, {"CQP", false}, {"AVBR", false}, {nullptr, false},
};

namespace {

const char *const kTargetUsages[] = {"quality", "balanced", "speed"};
const char *const kLevels[] = {"1", "2",   "2.1", "3", "3.1", "4",  "4.1",
			       "5", "5.1", "5.2", "6", "6.1", "6.2"};

// N comes from the array itself, so a new table entry needs no count. Each string is both the
// label and the stored value, so rewording one also changes what is saved in the settings.
template <size_t N> void add_strings(obs_property_t *list, const char *const (&items)[N])
{
	for (const char *item : items)
		obs_property_list_add_string(list, item, item);
}

// Ignores case, so a stored "cbr" matches "CBR".
bool is_mode(const char *mode, const char *name)
{
	return astrcmpi(mode, name) == 0;
}

void set_visible(obs_properties_t *props, const char *name, bool visible)
{
	obs_property_set_visible(obs_properties_get(props, name), visible);
}

} // namespace

// These apply only while the user has set no value. The strings have to be entries of the lists
// below and the numbers have to lie in the sheet's ranges, as la_depth 40 does in 10 to 100.
void qsv_hevc_get_defaults(obs_data_t *settings)
{
	obs_data_set_default_string(settings, "target_usage", "balanced");
	obs_data_set_default_int(settings, "bitrate", 1500);
	obs_data_set_default_int(settings, "max_bitrate", 3000);
	obs_data_set_default_string(settings, "level", "4.1");
	obs_data_set_default_int(settings, "async_depth", 4);
	obs_data_set_default_string(settings, "rate_control", "CBR");
	obs_data_set_default_int(settings, "accuracy", 1000);
	obs_data_set_default_int(settings, "convergence", 1);
	obs_data_set_default_int(settings, "qpi", 23);
	obs_data_set_default_int(settings, "qpp", 23);
	obs_data_set_default_int(settings, "qpb", 23);
	obs_data_set_default_int(settings, "icq_quality", 23);
	obs_data_set_default_int(settings, "la_depth", 40);
	obs_data_set_default_int(settings, "keyint_sec", 3);
	obs_data_set_default_int(settings, "bf", 3);
}

void add_rate_control_modes(obs_property_t *list, const rate_control_mode *modes, int generation)
{
	for (const rate_control_mode *mode = modes; mode->name; mode++) {
		// A mode marked needs_newer_cpu is left out at generation 5 and added at 6; an unmarked
		// one is added whatever the generation.
		if (!mode->needs_newer_cpu || generation >= 6)
			obs_property_list_add_string(list, mode->name, mode->name);
	}
}

// Sets the visibility of every control that depends on the mode, so nothing remains from the
// previous choice. "VBR" shows bitrate and max_bitrate and hides the other seven; "CQP" shows only
// the three QP fields.
bool rate_control_changed(obs_properties_t *props, obs_property_t *property, obs_data_t *settings)
{
	const char *mode = obs_data_get_string(settings, "rate_control");
	bool cqp = is_mode(mode, "CQP");
	bool icq = is_mode(mode, "ICQ") || is_mode(mode, "LA_ICQ");

	set_visible(props, "max_bitrate", is_mode(mode, "VCM") || is_mode(mode, "VBR"));
	set_visible(props, "bitrate", !cqp && !icq);
	set_visible(props, "accuracy", is_mode(mode, "AVBR"));
	set_visible(props, "convergence", is_mode(mode, "AVBR"));
	set_visible(props, "qpi", cqp);
	set_visible(props, "qpb", cqp);
	set_visible(props, "qpp", cqp);
	set_visible(props, "icq_quality", icq);
	set_visible(props, "la_depth", is_mode(mode, "LA_ICQ") || is_mode(mode, "LA"));
	// True asks the host to redraw the sheet.
	return true;
}

obs_properties_t *qsv_hevc_get_properties(void *data)
{
	obs_properties_t *props = obs_properties_create();

	obs_property_t *list = obs_properties_add_list(
		props, "target_usage", "TargetUsage", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
	add_strings(list, kTargetUsages);
	list = obs_properties_add_list(props, "level", "Level", OBS_COMBO_TYPE_LIST,
				       OBS_COMBO_FORMAT_STRING);
	add_strings(list, kLevels);

	obs_properties_add_int(props, "keyint_sec", "KeyframeIntervalSec", 1, 20, 1);
	obs_properties_add_int(props, "async_depth", "AsyncDepth", 1, 7, 1);

	list = obs_properties_add_list(props, "rate_control", "RateControl", OBS_COMBO_TYPE_LIST,
				       OBS_COMBO_FORMAT_STRING);
	add_rate_control_modes(list, rate_control_modes, cpu_generation());
	// The callback is only stored here, so it may name controls that are added further down.
	obs_property_set_modified_callback(list, rate_control_changed);

	obs_properties_add_int(props, "bitrate", "Bitrate(kbps)", 50, 10000000, 1);
	obs_properties_add_int(props, "max_bitrate", "MaxBitrate", 50, 10000000, 1);
	obs_properties_add_int(props, "accuracy", "Accuracy", 0, 10000, 1);
	obs_properties_add_int(props, "convergence", "Convergence", 0, 10, 1);
	obs_properties_add_int(props, "qpi", "QPI", 1, 51, 1);
	obs_properties_add_int(props, "qpp", "QPP", 1, 51, 1);
	obs_properties_add_int(props, "qpb", "QPB", 1, 51, 1);
	obs_properties_add_int(props, "icq_quality", "ICQQuality", 1, 51, 1);
	obs_properties_add_int(props, "la_depth", "LookAheadDepth", 10, 100, 1);
	obs_properties_add_int(props, "bf", "BFrames", 0, 4, 1);
	return props;
}
