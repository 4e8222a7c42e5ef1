// The output module as the host sees it: registration, defaults and the
// property sheet. Run twice by ctest: with the module's locale, and with an
// empty data folder (QUARN_WITHOUT_LOCALE=1), where every text is its key.
#include <gtest/gtest.h>

#include <obs.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/host_environment.h"

namespace {

// Checks what a host can learn about the output from its id through libobs calls, without ever
// starting it. The tests look it up in the type list, read its flags, codecs, defaults and
// property sheet, and create and release instances. Visible texts are compared through label(),
// which asks without_locale() whether to expect the lookup key or the English wording, so the same
// assertions serve both runs. Setting names and stored values stay outside label(), because they
// must not change with the locale.
bool without_locale()
{
	return quarn::test::without_locale_requested();
}

// Installed by a namespace-scope initialiser, so the environment is in place before any test body
// runs.
auto *env = quarn::test::install_host_environment(quarn::test::config_from_environment());

constexpr const char *kId = "quarn_rtmp_output";

// The text a label should show: the key without a locale, else the English text.
std::string label(const char *key, const char *english)
{
	return without_locale() ? key : english;
}

TEST(OutputRegistration, IsListedWithItsFlagsAndName)
{
	bool found = false;
	const char *id;
	// The enumeration returns false past the last type, which ends the loop.
	for (size_t i = 0; obs_enum_output_types(i, &id); i++)
		found = found || std::string(id) == kId;
	ASSERT_TRUE(found);

	// Compares the whole mask, 1 + 2 + 4 + 8 + 16, so an added flag fails just as a missing one
	// does.
	EXPECT_EQ(obs_get_output_flags(kId), 0x1Fu);
	// Wrapped in std::string so that EXPECT_EQ compares the text and not two pointers.
	EXPECT_EQ(std::string(obs_output_get_display_name(kId)),
		  label("RTMPStream", "RTMP Stream (HEVC)"));
}

// The output carries HEVC only, so a host that pairs encoders with outputs
// by codec string must be told "hevc".
TEST(OutputRegistration, AcceptsTheHevcAndAacCodecStrings)
{
	obs_output_t *output = obs_output_create(kId, "codecs", nullptr, nullptr);
	ASSERT_NE(output, nullptr);
	EXPECT_STREQ(obs_output_get_supported_video_codecs(output), "hevc");
	EXPECT_STREQ(obs_output_get_supported_audio_codecs(output), "aac");
	obs_output_release(output);
}

TEST(OutputRegistration, Defaults)
{
	// The caller owns a reference to the returned defaults, hence the release at the end.
	obs_data_t *defaults = obs_output_defaults(kId);
	ASSERT_NE(defaults, nullptr);
	EXPECT_EQ(obs_data_get_int(defaults, "drop_threshold_ms"), 700);
	EXPECT_EQ(obs_data_get_int(defaults, "pframe_drop_threshold_ms"), 900);
	EXPECT_EQ(obs_data_get_int(defaults, "max_shutdown_time_sec"), 30);
	EXPECT_STREQ(obs_data_get_string(defaults, "bind_ip"), "default");
	// An absent bool also reads as false, so the value alone would not prove that a default was
	// set; each of these flags is checked for presence first.
	EXPECT_TRUE(obs_data_has_default_value(defaults, "new_socket_loop_enabled"));
	EXPECT_FALSE(obs_data_get_bool(defaults, "new_socket_loop_enabled"));
	EXPECT_TRUE(obs_data_has_default_value(defaults, "low_latency_mode_enabled"));
	EXPECT_FALSE(obs_data_get_bool(defaults, "low_latency_mode_enabled"));
	// Dynamic bitrate is set by whoever fills the settings; absent reads false.
	EXPECT_FALSE(obs_data_has_default_value(defaults, "dyn_bitrate"));
	EXPECT_FALSE(obs_data_get_bool(defaults, "dyn_bitrate"));
	EXPECT_STREQ(obs_data_get_string(defaults, "video_packaging"), "codec12");
	EXPECT_STREQ(obs_data_get_string(defaults, "audio_tracks_mode"), "streams");
	obs_data_release(defaults);
}

// The two choice lists: what each value is, in order, with its label.
TEST(OutputRegistration, PackagingAndAudioTracksAreFixedLists)
{
	struct Item {
		const char *value, *key, *english;
	};
	struct List {
		const char *name;
		std::vector<Item> items;
	} const lists[] = {
		{"video_packaging",
		 {{"codec12", "RTMPStream.VideoPackaging.Codec12",
		   "FLV codec id 12 (servers that know HEVC as codec 12)"},
		  {"enhanced", "RTMPStream.VideoPackaging.Enhanced",
		   "Enhanced RTMP (hvc1; current ingest services, FFmpeg 6.1+)"},
		  {"auto", "RTMPStream.VideoPackaging.Auto",
		   "Automatic (enhanced RTMP when the server says it takes hvc1, else codec id 12)"}}},
		{"audio_tracks_mode",
		 {{"streams", "RTMPStream.AudioTracksMode.Streams", "A stream for each further track"},
		  {"multitrack", "RTMPStream.AudioTracksMode.Multitrack",
		   "All tracks in one stream (enhanced RTMP multitrack, where the server takes "
		   "it)"}}},
	};
	obs_properties_t *props = obs_get_output_properties(kId);
	for (const auto &l : lists) {
		SCOPED_TRACE(l.name);
		// Looked up by name, so this test does not depend on where the list stands in the sheet.
		obs_property_t *list = obs_properties_get(props, l.name);
		ASSERT_NE(list, nullptr);
		EXPECT_EQ(obs_property_list_type(list), OBS_COMBO_TYPE_LIST);
		EXPECT_EQ(obs_property_list_format(list), OBS_COMBO_FORMAT_STRING);
		// Fatal on a mismatch, because the loop below uses the expected size to index the real
		// list; an extra item fails here too.
		ASSERT_EQ(obs_property_list_item_count(list), l.items.size());
		for (size_t i = 0; i < l.items.size(); i++) {
			EXPECT_STREQ(obs_property_list_item_string(list, i), l.items[i].value);
			EXPECT_EQ(std::string(obs_property_list_item_name(list, i)),
				  label(l.items[i].key, l.items[i].english));
		}
	}
	obs_properties_destroy(props);
}

// One row of the expected sheet; key and english are the two alternatives handed to label().
struct ExpectedProperty {
	const char *name;
	obs_property_type type;
	const char *key;
	const char *english;
};

TEST(OutputRegistration, PropertySheetWithoutAnInstance)
{
	// Row order matters: the walk below pairs each row with the property at the same position.
	const ExpectedProperty expected[] = {
		{"drop_threshold_ms", OBS_PROPERTY_INT, "RTMPStream.DropThreshold",
		 "Drop Threshold (milliseconds)"},
		{"bind_ip", OBS_PROPERTY_LIST, "RTMPStream.BindIP", "Bind to IP"},
		{"new_socket_loop_enabled", OBS_PROPERTY_BOOL, "RTMPStream.NewSocketLoop",
		 "Enable network optimizations"},
		{"low_latency_mode_enabled", OBS_PROPERTY_BOOL, "RTMPStream.LowLatencyMode",
		 "Low latency mode"},
		{"video_packaging", OBS_PROPERTY_LIST, "RTMPStream.VideoPackaging",
		 "Video packaging"},
		{"audio_tracks_mode", OBS_PROPERTY_LIST, "RTMPStream.AudioTracksMode",
		 "Audio tracks"},
	};

	obs_properties_t *props = obs_get_output_properties(kId);
	ASSERT_NE(props, nullptr);
	obs_property_t *p = obs_properties_first(props);
	for (const auto &e : expected) {
		ASSERT_NE(p, nullptr) << "missing " << e.name;
		EXPECT_STREQ(obs_property_name(p), e.name);
		EXPECT_EQ(obs_property_get_type(p), e.type) << e.name;
		EXPECT_EQ(std::string(obs_property_description(p)), label(e.key, e.english));
		// Moves p to the following property, or to null after the last one, which the next round
		// reports as missing.
		obs_property_next(&p);
	}
	// The message is evaluated only when the check fails, that is when p is not null, so the name
	// is never asked of a null property.
	EXPECT_EQ(p, nullptr) << "unexpected property " << obs_property_name(p);

	obs_property_t *threshold = obs_properties_get(props, "drop_threshold_ms");
	// The default of 700 is reachable in this range: 200 plus five steps of 100.
	EXPECT_EQ(obs_property_int_min(threshold), 200);
	EXPECT_EQ(obs_property_int_max(threshold), 10000);
	EXPECT_EQ(obs_property_int_step(threshold), 100);
	obs_properties_destroy(props);
}

// True when the text is a complete numeric IPv4 or IPv6 address. loopback is written only in that
// case, so the caller must initialise it.
bool is_address(const std::string &text, bool *loopback)
{
	in_addr v4;
	in6_addr v6;
	if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
		*loopback = (ntohl(v4.s_addr) >> 24) == 127;
		return true;
	}
	// For IPv6 only ::1 counts as loopback.
	if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
		*loopback = IN6_IS_ADDR_LOOPBACK(&v6);
		return true;
	}
	return false;
}

TEST(OutputRegistration, BindListStartsWithDefaultThenLocalAddresses)
{
	obs_properties_t *props = obs_get_output_properties(kId);
	obs_property_t *bind = obs_properties_get(props, "bind_ip");
	ASSERT_NE(bind, nullptr);
	EXPECT_EQ(obs_property_list_type(bind), OBS_COMBO_TYPE_LIST);
	EXPECT_EQ(obs_property_list_format(bind), OBS_COMBO_FORMAT_STRING);

	size_t count = obs_property_list_item_count(bind);
	// Entry 0 must exist before it is read; a machine with no other address to offer may have just
	// that one.
	ASSERT_GE(count, 1u);
	EXPECT_EQ(std::string(obs_property_list_item_name(bind, 0)), label("Default", "Default"));
	// The stored value is the same in every locale and equals the bind_ip default.
	EXPECT_STREQ(obs_property_list_item_string(bind, 0), "default");

	for (size_t i = 1; i < count; i++) {
		std::string value = obs_property_list_item_string(bind, i);
		std::string name = obs_property_list_item_name(bind, i);
		bool loopback = false;
		EXPECT_TRUE(is_address(value, &loopback)) << value;
		EXPECT_FALSE(loopback) << "loopback address offered: " << value;
		// "[friendly name] address", or the bare address.
		bool labelled =
			name.size() > value.size() + 3 && name.front() == '[' &&
			name.compare(name.size() - value.size(), value.size(), value) == 0 &&
			name.find("] ") != std::string::npos;
		EXPECT_TRUE(labelled || name == value) << name;
	}
	obs_properties_destroy(props);
}

TEST(OutputRegistration, CreateAndDestroyManyTimes)
{
	for (int i = 0; i < 200; i++) {
		obs_output_t *output = obs_output_create(kId, "churn", nullptr, nullptr);
		ASSERT_NE(output, nullptr);
		// An instance that was never started must report zero for all three statistics, in every
		// round, so nothing may carry over from the one released before.
		EXPECT_EQ(obs_output_get_total_bytes(output), 0u);
		EXPECT_EQ(obs_output_get_frames_dropped(output), 0);
		EXPECT_FLOAT_EQ(obs_output_get_congestion(output), 0.0f);
		obs_output_release(output);
	}
}

} // namespace
