// Publishing through the project's independent RTMP test server (encrypted
// handshakes, the HTTP tunnel, publisher authentication): a short track of
// FLV tags, sent with the client and compared with the server's recording.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/client_fixture.h"
#include "tools/support/flv_reader.h"
#include "tools/support/rtmp_test_server.h"

namespace quarn::rtmp_test {

struct Tag {
	uint8_t type;
	uint32_t timestamp;
	Bytes body;

	// Header, body and trailer, as the output hands a tag to RTMP_Write.
	Bytes whole() const
	{
		size_t n = body.size();
		Bytes out(11 + n + 4, 0);
		out[0] = type;
		out[1] = uint8_t(n >> 16);
		out[2] = uint8_t(n >> 8);
		out[3] = uint8_t(n);
		out[4] = uint8_t(timestamp >> 16);
		out[5] = uint8_t(timestamp >> 8);
		out[6] = uint8_t(timestamp);
		out[7] = uint8_t(timestamp >> 24);
		std::copy(body.begin(), body.end(), out.begin() + 11);
		uint32_t trailer = uint32_t(11 + n);
		for (int i = 0; i < 4; i++)
			out[11 + n + size_t(i)] = uint8_t(trailer >> (24 - 8 * i));
		return out;
	}
};

// Metadata, then audio and video tags in time order, some of them longer
// than the 4096-byte chunks (so they go out in several chunks).
inline std::vector<Tag> sample_track(int media_tags = 40)
{
	std::vector<Tag> tags;
	tags.push_back({18, 0,
			cat({amf_string("onMetaData"),
			     amf_object({{"encoder", "quarn test"}, {"note", "metadata"}})})});
	for (int i = 0; i < media_tags; i++) {
		bool video = i % 3 != 0;
		size_t size = video ? 300 + size_t(i) * 397 % 12000 : 120 + size_t(i) % 90;
		tags.push_back(
			{uint8_t(video ? 9 : 8), uint32_t(i * 33), pattern(size, uint8_t(i))});
	}
	return tags;
}

inline void write_track(RTMPSession *r, const std::vector<Tag> &tags, int index = 0)
{
	for (const auto &t : tags) {
		Bytes whole = t.whole();
		ASSERT_EQ(RTMP_Write(r, reinterpret_cast<const char *>(whole.data()),
				     int(whole.size()), index),
			  int(whole.size()));
	}
}

// The recording holds exactly the tags sent, in order, with their times.
inline void expect_recorded(const support::RtmpTestServer &server, const std::string &name,
			    const std::vector<Tag> &sent)
{
	support::FlvFile file = support::read_flv_file(server.recording(name));
	ASSERT_TRUE(file.ok()) << name;
	ASSERT_EQ(file.tags.size(), sent.size()) << name;
	for (size_t i = 0; i < sent.size(); i++) {
		EXPECT_EQ(file.tags[i].type, sent[i].type) << name << " tag " << i;
		EXPECT_EQ(file.tags[i].timestamp, sent[i].timestamp) << name << " tag " << i;
		EXPECT_TRUE(file.tags[i].body == sent[i].body) << name << " tag " << i;
	}
}

// Connects, publishes the track, closes, and waits for the server to see
// the end of the stream.
inline void publish_track(support::RtmpTestServer &server, PublishingClient &client,
			  const std::string &name, const std::vector<Tag> &track)
{
	ASSERT_TRUE(RTMP_Connect(client.get())) << client->last_error_code;
	ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
	write_track(client.get(), track);
	RTMP_CloseSession(client.get());
	ASSERT_TRUE(server.wait_unpublished(name)) << server.stderr_text();
}

// Lines of the server's event log that contain every needle.
inline std::vector<std::string> events_with(const support::RtmpTestServer &server,
					    const std::vector<std::string> &needles)
{
	std::vector<std::string> out;
	for (const auto &line : server.event_lines()) {
		bool all = true;
		for (const auto &n : needles)
			all = all && line.find(n) != std::string::npos;
		if (all)
			out.push_back(line);
	}
	return out;
}

} // namespace quarn::rtmp_test
