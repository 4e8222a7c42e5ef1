// The encoder type's defaults, property sheet, rate-control visibility rule
// and processor classification.
#include "cpu_generation.h"
#include "qsv_properties.h"

#include <gtest/gtest.h>

#include <obs-properties.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Owns the property sheet for one scope and destroys it even when a failed ASSERT returns early.
// It must not be copied, or props would be destroyed twice, and what get() returns dies with it.
struct Sheet {
	Sheet() : props(qsv_hevc_get_properties(nullptr)) {}
	~Sheet() { obs_properties_destroy(props); }
	obs_property_t *get(const char *name) const { return obs_properties_get(props, name); }
	obs_properties_t *props;
};

// Collects a list's stored strings in display order and checks that each item's visible name
// equals its value. The check is an EXPECT, so a mismatch is reported and the whole list still
// comes back.
std::vector<std::string> ListItems(obs_property_t *list)
{
	std::vector<std::string> items;
	for (size_t i = 0; i < obs_property_list_item_count(list); i++) {
		EXPECT_STREQ(obs_property_list_item_name(list, i),
			     obs_property_list_item_string(list, i));
		items.push_back(obs_property_list_item_string(list, i));
	}
	return items;
}

TEST(Defaults, SetsTheFifteenSettings)
{
	obs_data_t *s = obs_data_create();
	qsv_hevc_get_defaults(s);
	EXPECT_STREQ(obs_data_get_string(s, "target_usage"), "balanced");
	EXPECT_STREQ(obs_data_get_string(s, "level"), "4.1");
	EXPECT_STREQ(obs_data_get_string(s, "rate_control"), "CBR");
	const std::map<std::string, long long> ints = {
		{"bitrate", 1500},   {"max_bitrate", 3000}, {"async_depth", 4}, {"accuracy", 1000},
		{"convergence", 1},  {"qpi", 23},           {"qpp", 23},        {"qpb", 23},
		{"icq_quality", 23}, {"la_depth", 40},      {"keyint_sec", 3},  {"bf", 3}};
	for (const auto &[key, value] : ints)
		EXPECT_EQ(obs_data_get_int(s, key.c_str()), value) << key;
	// obs_data keeps defaults apart from user values: bf reads as 3 above, yet must not count as
	// something the user has set.
	EXPECT_FALSE(obs_data_has_user_value(s, "bf"));
	obs_data_release(s);
}

TEST(PropertySheet, ListsThePropertiesInOrderWithTheirLabelsAndRanges)
{
	Sheet sheet;
	struct Expected {
		const char *name, *label;
		obs_property_type type;
		// Compared for integer properties only; the list rows leave both at 0.
		int min, max;
	};
	const Expected expected[] = {
		{"target_usage", "TargetUsage", OBS_PROPERTY_LIST, 0, 0},
		{"level", "Level", OBS_PROPERTY_LIST, 0, 0},
		{"keyint_sec", "KeyframeIntervalSec", OBS_PROPERTY_INT, 1, 20},
		{"async_depth", "AsyncDepth", OBS_PROPERTY_INT, 1, 7},
		{"rate_control", "RateControl", OBS_PROPERTY_LIST, 0, 0},
		{"bitrate", "Bitrate(kbps)", OBS_PROPERTY_INT, 50, 10000000},
		{"max_bitrate", "MaxBitrate", OBS_PROPERTY_INT, 50, 10000000},
		{"accuracy", "Accuracy", OBS_PROPERTY_INT, 0, 10000},
		{"convergence", "Convergence", OBS_PROPERTY_INT, 0, 10},
		{"qpi", "QPI", OBS_PROPERTY_INT, 1, 51},
		{"qpp", "QPP", OBS_PROPERTY_INT, 1, 51},
		{"qpb", "QPB", OBS_PROPERTY_INT, 1, 51},
		{"icq_quality", "ICQQuality", OBS_PROPERTY_INT, 1, 51},
		{"la_depth", "LookAheadDepth", OBS_PROPERTY_INT, 10, 100},
		{"bf", "BFrames", OBS_PROPERTY_INT, 0, 4},
	};
	// Walks the sheet's own chain beside the table, so order counts as well as content.
	// obs_property_next leaves p null after the last property: a sheet that is too short stops at
	// the ASSERT, one that is too long fails the null check after the loop.
	obs_property_t *p = obs_properties_first(sheet.props);
	for (const Expected &e : expected) {
		ASSERT_NE(p, nullptr) << "missing " << e.name;
		EXPECT_STREQ(obs_property_name(p), e.name);
		EXPECT_STREQ(obs_property_description(p), e.label);
		EXPECT_EQ(obs_property_get_type(p), e.type) << e.name;
		if (e.type == OBS_PROPERTY_INT) {
			EXPECT_EQ(obs_property_int_min(p), e.min) << e.name;
			EXPECT_EQ(obs_property_int_max(p), e.max) << e.name;
			EXPECT_EQ(obs_property_int_step(p), 1) << e.name;
		} else {
			EXPECT_EQ(obs_property_list_type(p), OBS_COMBO_TYPE_LIST);
			EXPECT_EQ(obs_property_list_format(p), OBS_COMBO_FORMAT_STRING);
		}
		obs_property_next(&p);
	}
	EXPECT_EQ(p, nullptr) << "no more properties";

	EXPECT_EQ(ListItems(sheet.get("target_usage")),
		  (std::vector<std::string>{"quality", "balanced", "speed"}));
	EXPECT_EQ(ListItems(sheet.get("level")),
		  (std::vector<std::string>{"1", "2", "2.1", "3", "3.1", "4", "4.1", "5", "5.1",
					    "5.2", "6", "6.1", "6.2"}));
	EXPECT_EQ(ListItems(sheet.get("rate_control")),
		  (std::vector<std::string>{"CBR", "VBR", "CQP", "AVBR"}));
}

TEST(RateControlModes, NewerModesNeedHaswellOrLater)
{
	// The flag marks a mode that needs generation 6 or later; the entry with a null name ends the
	// array.
	const rate_control_mode modes[] = {{"CBR", false}, {"LA", true}, {nullptr, false}};
	// 5 and 6 lie on either side of the gate: 5 gives CBR alone, 6 gives CBR and LA. 0, the answer
	// for another vendor's processor, gets the short list too.
	for (int generation : {0, 5, 6, 7}) {
		obs_properties_t *props = obs_properties_create();
		obs_property_t *list = obs_properties_add_list(
			props, "rc", "rc", OBS_COMBO_TYPE_LIST, OBS_COMBO_FORMAT_STRING);
		add_rate_control_modes(list, modes, generation);
		std::vector<std::string> want = {"CBR"};
		if (generation >= 6)
			want.push_back("LA");
		EXPECT_EQ(ListItems(list), want) << generation;
		obs_properties_destroy(props);
	}
}

TEST(RateControlChanged, ShowsThePropertiesOfTheMode)
{
	const char *const dependent[] = {"max_bitrate", "bitrate",     "accuracy",
					 "convergence", "qpi",         "qpb",
					 "qpp",         "icq_quality", "la_depth"};
	// Modes that the sheet's own list does not offer, such as VCM, LA and ICQ, have rules as well.
	// Lower-case names act like upper-case ones: cqp shows the same three properties as CQP.
	const std::map<std::string, std::vector<std::string>> visible = {
		{"CBR", {"bitrate"}},
		{"VBR", {"max_bitrate", "bitrate"}},
		{"VCM", {"max_bitrate", "bitrate"}},
		{"AVBR", {"bitrate", "accuracy", "convergence"}},
		{"CQP", {"qpi", "qpb", "qpp"}},
		{"cqp", {"qpi", "qpb", "qpp"}},
		{"LA", {"bitrate", "la_depth"}},
		{"ICQ", {"icq_quality"}},
		{"LA_ICQ", {"icq_quality", "la_depth"}},
		{"la_icq", {"icq_quality", "la_depth"}},
	};
	for (const auto &[mode, shown] : visible) {
		// A new sheet for each mode keeps the visibility set by one mode out of the next check.
		Sheet sheet;
		obs_data_t *s = obs_data_create();
		obs_data_set_string(s, "rate_control", mode.c_str());
		// A modified callback returns true to make OBS refresh the sheet; otherwise the new
		// visibility would not show.
		EXPECT_TRUE(rate_control_changed(sheet.props, sheet.get("rate_control"), s));
		for (const char *name : dependent) {
			bool want = std::find(shown.begin(), shown.end(), name) != shown.end();
			EXPECT_EQ(obs_property_visible(sheet.get(name)), want)
				<< mode << " " << name;
		}
		EXPECT_TRUE(obs_property_visible(sheet.get("level"))) << "not mode-dependent";
		obs_data_release(s);
	}
}

TEST(CpuGeneration, ClassifiesIntelFamilySixModels)
{
	struct Case {
		const char *vendor;
		// The signature CPUID leaf 1 gives in EAX: model in bits 4-7, family in bits 8-11,
		// extended model in bits 16-19, extended family in bits 20-27.
		unsigned int eax;
		int generation;
	};
	// In family 6 the extended model is the high hex digit of the model: 0x000306C3 has 3 and C,
	// so 0x3C, model 60, generation 6. The low digit alone would not do, as 0x000406C3 also has C
	// but is generation 5.
	const Case cases[] = {
		{"AuthenticAMD", 0x000306C3, 0}, // Haswell signature, other vendor
		{"GenuineIntel", 0x00000F41, 0}, // family 15
		{"GenuineIntel", 0x00100F41, 0}, // family 15 + extended 1
		{"GenuineIntel", 0x000106C2, 1}, // model 28, Bonnell
		{"GenuineIntel", 0x00030661, 1}, // model 54, Saltwell
		{"GenuineIntel", 0x000206A7, 2}, // model 42, Sandy Bridge
		{"GenuineIntel", 0x000206D7, 2}, // model 45
		{"GenuineIntel", 0x000306A9, 3}, // model 58, Ivy Bridge
		{"GenuineIntel", 0x000306E4, 3}, // model 62
		{"GenuineIntel", 0x00030678, 4}, // model 55, Silvermont
		{"GenuineIntel", 0x000406D8, 4}, // model 77
		{"GenuineIntel", 0x000506DA, 4}, // model 93
		{"GenuineIntel", 0x000406C3, 5}, // model 76, Airmont
		{"GenuineIntel", 0x000306C3, 6}, // model 60, Haswell
		{"GenuineIntel", 0x000306F2, 6}, // model 63
		{"GenuineIntel", 0x00040661, 6}, // model 70
		{"GenuineIntel", 0x000906EA, 7}, // model 158, Coffee Lake
		{"GenuineIntel", 0x00000600, 7}, // model 0
	};
	for (const Case &c : cases)
		EXPECT_EQ(cpu_generation_of(c.vendor, c.eax), c.generation)
			<< c.vendor << " " << std::hex << c.eax;
	// The processor running the test is not known, so only the range can be checked.
	int here = cpu_generation();
	EXPECT_GE(here, 0);
	EXPECT_LE(here, 7);
}

} // namespace
