// The NVENC HEVC encoder's defaults and property sheet, as the real libobs
// host offers them: the module is loaded with an empty data folder, so that
// every label is its lookup key.
#include "tests/support/host_environment.h"

#include <obs.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Initializing this global runs the lambda before main, so the adapter variable and the host
// configuration are in place before the first test body.
quarn::test::HostEnvironment *environment = [] {
	// The support check needs a simulated NVIDIA adapter; the module then
	// finds the stand-ins through the paths ctest sets.
	setenv("QUARN_DXGI_ADAPTERS", "10de:1c82", 0);
	quarn::host::HostConfig config;
	config.modules = {quarn::host::Module::Nvenc};
	// The label checks below depend on this: with the locale loaded, the rate control label would
	// be a readable text and not the key "RateControl".
	config.without_locale = true;
	return quarn::test::install_host_environment(config);
}();

TEST(NvencProperties, DefaultsAreSetForEveryKeyButLookahead)
{
	// The returned object is a reference owned by the test, released at the end. The
	// obs_data_get_default_* calls read only the default layer, so a value set by a user could not
	// stand in for a missing default.
	obs_data_t *settings = obs_encoder_defaults("tarn_nvenc_hevc");
	ASSERT_NE(settings, nullptr);
	EXPECT_EQ(obs_data_get_default_int(settings, "bitrate"), 2500);
	EXPECT_EQ(obs_data_get_default_int(settings, "max_bitrate"), 5000);
	EXPECT_EQ(obs_data_get_default_int(settings, "keyint_sec"), 0);
	EXPECT_EQ(obs_data_get_default_int(settings, "cqp"), 20);
	EXPECT_STREQ(obs_data_get_default_string(settings, "rate_control"), "CBR");
	EXPECT_STREQ(obs_data_get_default_string(settings, "preset"), "hq");
	EXPECT_STREQ(obs_data_get_default_string(settings, "profile"), "high");
	EXPECT_TRUE(obs_data_get_default_bool(settings, "psycho_aq"));
	EXPECT_EQ(obs_data_get_default_int(settings, "gpu"), 0);
	EXPECT_EQ(obs_data_get_default_int(settings, "bf"), 2);
	// Reading the default as a bool would give false both for a missing default and for one set to
	// false, so its presence is asked for instead.
	EXPECT_FALSE(obs_data_has_default_value(settings, "lookahead"));
	obs_data_release(settings);
}

struct ListItem {
	std::string name, value;
};

// Copies each entry's label and stored value, in list order, so the result does not depend on the
// property sheet staying alive. The list must hold strings: libobs answers null for the value of
// an entry in another format, and a std::string cannot be built from null.
std::vector<ListItem> list_items(obs_property_t *p)
{
	std::vector<ListItem> items;
	for (size_t i = 0; i < obs_property_list_item_count(p); i++)
		items.push_back(
			{obs_property_list_item_name(p, i), obs_property_list_item_string(p, i)});
	return items;
}

TEST(NvencProperties, PropertySheetListsEverySettingInOrder)
{
	obs_properties_t *props = obs_get_encoder_properties("tarn_nvenc_hevc");
	// One row for each property, in the order the sheet must show them. The three numbers are
	// compared for integer properties only; the zeros in the other rows are fillers.
	struct Expected {
		const char *key;
		obs_property_type type;
		const char *label;
		int min, max, step;
	} expected[] = {
		{"rate_control", OBS_PROPERTY_LIST, "RateControl", 0, 0, 0},
		{"bitrate", OBS_PROPERTY_INT, "Bitrate", 50, 300000, 50},
		{"max_bitrate", OBS_PROPERTY_INT, "MaxBitrate", 50, 300000, 50},
		{"cqp", OBS_PROPERTY_INT, "NVENC.CQLevel", 1, 30, 1},
		{"keyint_sec", OBS_PROPERTY_INT, "KeyframeIntervalSec", 0, 10, 1},
		{"preset", OBS_PROPERTY_LIST, "Preset", 0, 0, 0},
		{"profile", OBS_PROPERTY_LIST, "Profile", 0, 0, 0},
		{"lookahead", OBS_PROPERTY_BOOL, "NVENC.LookAhead", 0, 0, 0},
		{"psycho_aq", OBS_PROPERTY_BOOL, "NVENC.PsychoVisualTuning", 0, 0, 0},
		{"gpu", OBS_PROPERTY_INT, "GPU", 0, 8, 1},
		{"bf", OBS_PROPERTY_INT, "BFrames", 0, 4, 1},
	};
	obs_property_t *p = obs_properties_first(props);
	for (const Expected &e : expected) {
		// Fatal, because the checks that follow need a property to look at; a sheet that ends
		// early stops here and names the first missing key.
		ASSERT_NE(p, nullptr) << "missing " << e.key;
		EXPECT_STREQ(obs_property_name(p), e.key);
		EXPECT_EQ(obs_property_get_type(p), e.type) << e.key;
		// No locale is loaded here: labels are their lookup keys.
		EXPECT_STREQ(obs_property_description(p), e.label) << e.key;
		if (e.type == OBS_PROPERTY_INT) {
			EXPECT_EQ(obs_property_int_min(p), e.min) << e.key;
			EXPECT_EQ(obs_property_int_max(p), e.max) << e.key;
			EXPECT_EQ(obs_property_int_step(p), e.step) << e.key;
		}
		if (e.type == OBS_PROPERTY_LIST) {
			EXPECT_EQ(obs_property_list_type(p), OBS_COMBO_TYPE_LIST);
			EXPECT_EQ(obs_property_list_format(p), OBS_COMBO_FORMAT_STRING);
		}
		// Moves p to the next property and sets it to null after the last one, which is what the
		// check behind the loop relies on to detect extra properties.
		obs_property_next(&p);
	}
	EXPECT_EQ(p, nullptr) << "no further properties";

	EXPECT_STREQ(obs_property_int_suffix(obs_properties_get(props, "bitrate")), " Kbps");
	EXPECT_STREQ(obs_property_int_suffix(obs_properties_get(props, "max_bitrate")), " Kbps");
	EXPECT_STREQ(obs_property_long_description(obs_properties_get(props, "lookahead")),
		     "NVENC.LookAhead.ToolTip");
	EXPECT_STREQ(obs_property_long_description(obs_properties_get(props, "psycho_aq")),
		     "NVENC.PsychoVisualTuning.ToolTip");

	// Joins label and value into one string, so that a single vector comparison covers texts,
	// values, order and number of entries, and a mismatch prints readably.
	auto names_values = [](std::vector<ListItem> items) {
		std::vector<std::string> out;
		for (auto &i : items)
			out.push_back(i.name + "=" + i.value);
		return out;
	};
	EXPECT_EQ(names_values(list_items(obs_properties_get(props, "rate_control"))),
		  (std::vector<std::string>{"CBR=CBR", "CQP=CQP", "VBR=VBR", "Lossless=lossless"}));
	EXPECT_EQ(names_values(list_items(obs_properties_get(props, "preset"))),
		  (std::vector<std::string>{"NVENC.Preset.mq=mq", "NVENC.Preset.hq=hq",
					    "NVENC.Preset.default=default", "NVENC.Preset.hp=hp",
					    "NVENC.Preset.ll=ll", "NVENC.Preset.llhq=llhq",
					    "NVENC.Preset.llhp=llhp"}));
	EXPECT_EQ(names_values(list_items(obs_properties_get(props, "profile"))),
		  (std::vector<std::string>{"main=main", "main10=main10", "frext=frext"}));
	obs_properties_destroy(props);
}

TEST(NvencProperties, LocaleHasATextForEveryKey)
{
	const char *source = getenv("QUARN_SOURCE_DIR");
	ASSERT_NE(source, nullptr);
	std::ifstream ini(std::string(source) + "/plugins/tarn-nvenc-hevc/data/locale/en-US.ini");
	ASSERT_TRUE(ini.good());
	std::set<std::string> keys;
	std::string line;
	while (std::getline(ini, line)) {
		auto eq = line.find('=');
		// Takes only lines of the form key="text. For GPU="GPU" the equals sign is at 3, the quote
		// at 4 and the length is 9, so "GPU" is kept; comments and blank lines without an equals
		// sign drop out.
		if (eq != std::string::npos && line.size() > eq + 2 && line[eq + 1] == '"')
			keys.insert(line.substr(0, eq));
	}

	// Every label, long description and list entry the sheet looks up.
	std::set<std::string> used = {"Lossless"};
	// This host has no locale, so the descriptions read from the sheet are the lookup keys
	// themselves. A property added to the sheet is therefore checked without touching this test.
	obs_properties_t *props = obs_get_encoder_properties("tarn_nvenc_hevc");
	for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p)) {
		used.insert(obs_property_description(p));
		// A property without a long description answers null, which must not reach the set of
		// strings.
		if (const char *tip = obs_property_long_description(p))
			used.insert(tip);
	}
	// Of the lists, only the presets are walked; the rate control entry "Lossless" was put into
	// the set by hand above.
	for (auto &item : list_items(obs_properties_get(props, "preset")))
		used.insert(item.name);
	obs_properties_destroy(props);

	for (const std::string &key : used)
		EXPECT_TRUE(keys.count(key)) << key << " has no text in en-US.ini";
}

// A rate control value and what the sheet must look like once it is chosen: which of the three
// number fields are visible and whether the preset list is restricted.
struct RcCase {
	const char *rate_control;
	bool bitrate, max_bitrate, cqp;
	bool presets_limited; // only "mq" and "hp" enabled
};

TEST(NvencProperties, RateControlDecidesWhatIsShown)
{
	// The rows share one sheet and one settings object, so each starts from the state the row
	// before it left. Their order matters: CQP after VBR also shows that both bitrate fields are
	// hidden again. The second spellings check that letter case makes no difference.
	const RcCase cases[] = {
		{"CBR", true, false, false, false},
		{"cbr", true, false, false, false},
		{"VBR", true, true, false, false},
		{"CQP", false, false, true, false},
		{"lossless", false, false, false, true},
		{"LOSSLESS", false, false, false, true},
		// back from lossless: every preset again
		{"CBR", true, false, false, false},
	};
	obs_properties_t *props = obs_get_encoder_properties("tarn_nvenc_hevc");
	obs_data_t *settings = obs_data_create();
	for (const RcCase &c : cases) {
		obs_data_set_string(settings, "rate_control", c.rate_control);
		// Changing the settings alone leaves the sheet as it was; this call runs the property's
		// modified callback, as a settings window does after an edit. True means that the sheet
		// needs redrawing.
		EXPECT_TRUE(
			obs_property_modified(obs_properties_get(props, "rate_control"), settings));
		EXPECT_EQ(obs_property_visible(obs_properties_get(props, "bitrate")), c.bitrate)
			<< c.rate_control;
		EXPECT_EQ(obs_property_visible(obs_properties_get(props, "max_bitrate")),
			  c.max_bitrate)
			<< c.rate_control;
		EXPECT_EQ(obs_property_visible(obs_properties_get(props, "cqp")), c.cqp)
			<< c.rate_control;
		obs_property_t *preset = obs_properties_get(props, "preset");
		for (size_t i = 0; i < obs_property_list_item_count(preset); i++) {
			// Entries 0 and 3 are "mq" and "hp" in the order the property sheet test expects, so
			// reordering the presets means changing both tests. With "lossless", entry 1 ("hq")
			// must be disabled; with "CBR", no entry may be.
			bool enabled = !c.presets_limited || i == 0 || i == 3;
			EXPECT_EQ(!obs_property_list_item_disabled(preset, i), enabled)
				<< c.rate_control << " preset " << i;
		}
	}
	obs_data_release(settings);
	obs_properties_destroy(props);
}

} // namespace
