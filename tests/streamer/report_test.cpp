// The streamer's JSON report, read back with libobs's own JSON parser
// (jansson), which shares nothing with the writer.
#include <gtest/gtest.h>

#include <obs.h>

#include "json_writer.h"
#include "report.h"

#include <cmath>
#include <limits>

using quarn::stream::JsonWriter;
using quarn::stream::StreamReport;

namespace {

// Checks the streamer's JSON by building a StreamReport or driving a JsonWriter, parsing the text
// with libobs and comparing the values read back. Json owns the parsed root for the length of a
// test; its data is null when the text does not parse, so the tests look at that before reading.
// Objects and arrays fetched from the root carry references of their own, which the tests release.
// What libobs cannot show, such as null values or arrays of strings, is searched for in the text
// itself. The last test covers the removal of secrets from server texts.
struct Json {
	obs_data_t *data;
	explicit Json(const std::string &text) : data(obs_data_create_from_json(text.c_str())) {}
	~Json() { obs_data_release(data); }
};

StreamReport finished_report()
{
	StreamReport r;
	r.ok = false;
	r.stop_code = -3;
	// Holds quotes, a line break, a tab and a control byte, so the text comes back unchanged only
	// if the writer escapes each of them.
	r.last_error = "the \"server\" said:\nno\tway \x01";
	r.failure = "the server refused to publish the stream (code -3)";
	r.started = true;
	r.duration_s = 20.0;
	r.bytes_sent = 5'000'000'000ULL; // beyond 32 bits
	r.sending_s = 20.0;
	r.frames_sent = 598;
	r.dropped_congestion = 2;
	r.discarded_at_stop = 3;
	r.frames_expected = 600;
	r.cause = "publish_refused";
	r.cause_text = "the server refused to publish the stream: NetStream.Publish.BadName.";
	r.server_answer_code = "NetStream.Publish.BadName";
	r.server_answer_level = "error";
	// The values are JSON texts already: 2500 stands bare and becomes a number, while "hq" brings
	// its own quotes and becomes a string.
	r.video_settings = {{"bitrate", "2500"}, {"preset", "\"hq\""}};
	// One attempt that connected and has no cause, and one that failed and names it.
	r.reconnects = {{3.5, 2, true, ""}, {9.25, 3, false, "nothing accepts connections"}};
	r.connect_time_ms = 3;
	r.max_congestion = 0.25;
	r.server = "rtmp://127.0.0.1:1935/live";
	r.encoder = "obs_quarn_qsv11";
	r.width = 320;
	r.height = 240;
	r.fps = 30;
	r.tracks = 2;
	r.packaging = "enhanced";
	return r;
}

TEST(Report, HoldsTheStatisticsUnderTheirKeys)
{
	StreamReport r = finished_report();
	Json json(r.to_json());
	ASSERT_NE(json.data, nullptr) << r.to_json();
	obs_data_t *d = json.data;
	EXPECT_FALSE(obs_data_get_bool(d, "ok"));
	EXPECT_EQ(obs_data_get_int(d, "stop_code"), -3);
	EXPECT_STREQ(obs_data_get_string(d, "stop_code_name"), "OBS_OUTPUT_INVALID_STREAM");
	EXPECT_EQ(std::string(obs_data_get_string(d, "last_error")), r.last_error);
	EXPECT_EQ(std::string(obs_data_get_string(d, "failure")), r.failure);
	EXPECT_DOUBLE_EQ(obs_data_get_double(d, "duration_s"), 20.0);
	EXPECT_EQ(obs_data_get_int(d, "bytes_sent"), 5'000'000'000LL);
	EXPECT_EQ(obs_data_get_int(d, "frames_sent"), 598);
	EXPECT_EQ(obs_data_get_int(d, "dropped_congestion"), 2);
	EXPECT_EQ(obs_data_get_int(d, "discarded_at_stop"), 3);
	EXPECT_STREQ(obs_data_get_string(d, "cause"), "publish_refused");
	EXPECT_EQ(std::string(obs_data_get_string(d, "cause_text")), r.cause_text);
	EXPECT_EQ(obs_data_get_int(d, "connect_time_ms"), 3);
	// 5,000,000,000 bytes are 40,000,000,000 bits; over 20 s that is 2,000,000 kbit/s, with 1000
	// bits to the kilobit.
	EXPECT_DOUBLE_EQ(obs_data_get_double(d, "mean_kbps"), 2'000'000.0);
	EXPECT_STREQ(obs_data_get_string(d, "encoder"), "obs_quarn_qsv11");
	EXPECT_EQ(obs_data_get_int(d, "tracks"), 2);
	EXPECT_STREQ(obs_data_get_string(d, "packaging"), "enhanced");
	obs_data_t *video = obs_data_get_obj(d, "video");
	ASSERT_NE(video, nullptr);
	EXPECT_EQ(obs_data_get_int(video, "width"), 320);
	obs_data_release(video);
	// No recording check was set in this report, so the key must be absent.
	EXPECT_FALSE(obs_data_has_user_value(d, "recording"));

	obs_data_t *answer = obs_data_get_obj(d, "server_answer");
	ASSERT_NE(answer, nullptr);
	EXPECT_STREQ(obs_data_get_string(answer, "code"), "NetStream.Publish.BadName");
	EXPECT_STREQ(obs_data_get_string(answer, "level"), "error");
	obs_data_release(answer);
	// The settings keep their types: numbers stay numbers.
	obs_data_t *settings = obs_data_get_obj(d, "settings");
	// The lookup of the inner object is skipped when "settings" is absent, and the assertion below
	// then reports the null.
	obs_data_t *encoder = settings ? obs_data_get_obj(settings, "video_encoder") : nullptr;
	ASSERT_NE(encoder, nullptr);
	// libobs answers 0 when asked for the integer of a string, so a bitrate written in quotes
	// would fail here.
	EXPECT_EQ(obs_data_get_int(encoder, "bitrate"), 2500);
	EXPECT_STREQ(obs_data_get_string(encoder, "preset"), "hq");
	obs_data_release(encoder);
	obs_data_release(settings);
	obs_data_array_t *reconnects = obs_data_get_array(d, "reconnects");
	ASSERT_EQ(obs_data_array_count(reconnects), 2u);
	obs_data_t *second = obs_data_array_item(reconnects, 1);
	EXPECT_DOUBLE_EQ(obs_data_get_double(second, "at_s"), 9.25);
	EXPECT_EQ(obs_data_get_int(second, "delay_s"), 3);
	EXPECT_FALSE(obs_data_get_bool(second, "connected"));
	EXPECT_STREQ(obs_data_get_string(second, "cause"), "nothing accepts connections");
	obs_data_release(second);
	obs_data_array_release(reconnects);
}

TEST(Report, StopCodeIsNullBeforeAnyStopAndMeanRateZeroWithoutTime)
{
	StreamReport r;
	r.failure = "libobs did not start";
	std::string text = r.to_json();
	// Searched for in the text because libobs reads a null as 0, which would look like a stop code
	// of 0.
	EXPECT_NE(text.find("\"stop_code\": null"), std::string::npos) << text;
	Json json(text);
	ASSERT_NE(json.data, nullptr);
	// A default report has no bytes and no time to divide by; the rate must still read as 0.
	EXPECT_DOUBLE_EQ(obs_data_get_double(json.data, "mean_kbps"), 0.0);
}

TEST(Report, CarriesTheRecordingCheckPerStream)
{
	StreamReport r = finished_report();
	quarn::stream::RecordingCheck check;
	// The first stream has no problems and the second has one. Each must report its own "ok", and
	// the single failure must turn the "ok" of the whole check false.
	quarn::stream::StreamRecordingCheck video;
	video.name = "key";
	video.expect_video = true;
	video.found = true;
	video.video_frames = 598;
	video.frames_decoded = 598;
	video.audio_frames = 900;
	quarn::stream::StreamRecordingCheck audio;
	audio.name = "audio track 2";
	audio.found = true;
	audio.problems = {"no audio: the recording holds no audio frame"};
	check.streams = {video, audio};
	r.recording = check;

	Json json(r.to_json());
	ASSERT_NE(json.data, nullptr);
	obs_data_t *rec = obs_data_get_obj(json.data, "recording");
	ASSERT_NE(rec, nullptr);
	EXPECT_FALSE(obs_data_get_bool(rec, "ok"));
	obs_data_array_t *streams = obs_data_get_array(rec, "streams");
	ASSERT_EQ(obs_data_array_count(streams), 2u);
	obs_data_t *first = obs_data_array_item(streams, 0);
	obs_data_t *second = obs_data_array_item(streams, 1);
	EXPECT_STREQ(obs_data_get_string(first, "name"), "key");
	EXPECT_TRUE(obs_data_get_bool(first, "ok"));
	EXPECT_EQ(obs_data_get_int(first, "frames_decoded"), 598);
	EXPECT_FALSE(obs_data_get_bool(second, "ok"));
	// libobs reads arrays of objects only; the problem texts are checked
	// in the text.
	std::string text = r.to_json();
	// The problem text has to stand behind the second stream's name, which ties it to that stream
	// and not the first. If the name were not found, its position would be the largest value and
	// the comparison would fail as well.
	size_t second_stream = text.find("\"name\": \"audio track 2\"");
	size_t problem = text.find("\"no audio: the recording holds no audio frame\"");
	EXPECT_NE(problem, std::string::npos) << text;
	EXPECT_GT(problem, second_stream) << text;
	obs_data_release(first);
	obs_data_release(second);
	obs_data_array_release(streams);
	obs_data_release(rec);
}

TEST(JsonWriter, QuotesEveryAwkwardString)
{
	// The string with the NUL is given its length, 8, because a plain literal would end at the
	// NUL.
	const std::string cases[] = {
		"plain",
		"quote \" and backslash \\",
		"line\nbreak\r\ttab",
		std::string("nul\0byte", 8),
		"\x1f\x7f",
		"utf-8: é ✓ 🎥",
	};
	for (const std::string &text : cases) {
		JsonWriter w;
		w.begin_object().field("s", text).end_object();
		Json json(w.text());
		ASSERT_NE(json.data, nullptr) << w.text();
		std::string expected = text;
		// A NUL does not come back as such: the writer puts U+FFFD in its place, which is EF BF BD
		// in UTF-8. The other strings must return byte for byte.
		if (size_t nul = expected.find('\0'); nul != std::string::npos)
			expected.replace(nul, 1, "\xef\xbf\xbd");
		EXPECT_EQ(std::string(obs_data_get_string(json.data, "s")), expected) << w.text();
	}
	// Bytes that are no UTF-8 (a lone continuation byte, a cut sequence,
	// an overlong form, a surrogate) become U+FFFD and keep the JSON valid.
	for (const char *bad : {"a\x80z", "cut \xe2\x9c", "\xc0\xaf", "\xed\xa0\x80"}) {
		JsonWriter w;
		w.begin_object().field("s", std::string(bad)).end_object();
		// The replacement is written as an ASCII escape with lower-case digits, so the raw text is
		// searched for that spelling.
		EXPECT_NE(w.text().find("\\ufffd"), std::string::npos) << bad;
		Json json(w.text());
		EXPECT_NE(json.data, nullptr) << w.text();
	}
}

TEST(JsonWriter, NestsAndTurnsNonFiniteNumbersIntoNull)
{
	JsonWriter w;
	w.begin_object();
	// JSON has no form for infinity or NaN; written as they are, they would make the whole text
	// unreadable to the parser.
	w.field("inf", std::numeric_limits<double>::infinity());
	w.field("nan", std::nan(""));
	// key() writes only the name, and the array or object begun next becomes its value; field()
	// writes name and value together.
	w.key("empty").begin_array().end_array();
	w.key("empty_object").begin_object().end_object();
	w.key("list").begin_array();
	// Two objects in a row, the second with two fields, show that separators are right between
	// array elements as well as between fields.
	w.begin_object().field("one", 1).end_object();
	w.begin_object().field("two", "2").field("three", true).end_object();
	w.end_array();
	w.end_object();
	Json json(w.text());
	ASSERT_NE(json.data, nullptr) << w.text();
	// The nulls are looked for in the text, spacing included, since libobs would read them as 0.
	EXPECT_NE(w.text().find("\"inf\": null"), std::string::npos);
	EXPECT_NE(w.text().find("\"nan\": null"), std::string::npos);
	obs_data_array_t *list = obs_data_get_array(json.data, "list");
	ASSERT_EQ(obs_data_array_count(list), 2u);
	obs_data_t *second = obs_data_array_item(list, 1);
	EXPECT_STREQ(obs_data_get_string(second, "two"), "2");
	EXPECT_TRUE(obs_data_get_bool(second, "three"));
	obs_data_release(second);
	obs_data_array_release(list);
}

// Servers echo stream names in their answers: a stream key or password
// standing as a word of its own is taken out of their texts before they
// reach a message or the report, but the same letters inside a longer word
// stay.
TEST(Report, SecretsAreTakenOutOfTheServersTexts)
{
	struct Case {
		const char *text;
		const char *expected;
	} const cases[] = {
		{"Publishing k3y refused.", "Publishing … refused."},
		{"k3y", "…"},
		{"stream k3y.flv and k3y", "stream ….flv and …"},
		{"the k3ys are kept, xk3y too", "the k3ys are kept, xk3y too"},
		{"pw: hunter2!", "pw: …!"},
		{"nothing secret", "nothing secret"},
	};
	// The list also holds an empty secret, which must not match anywhere. A dot or an exclamation
	// mark ends a word, so "k3y.flv" becomes "….flv", while the letter next to it keeps "k3ys" and
	// "xk3y" whole.
	for (const auto &c : cases)
		EXPECT_EQ(quarn::stream::without_secrets(c.text, {"k3y", "hunter2", ""}),
			  c.expected)
			<< c.text;
}

} // namespace
