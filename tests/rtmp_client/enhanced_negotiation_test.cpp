



// Enhanced RTMP's negotiation in connect: what the client offers in the
// command object, how it reads a server's answer (every form a server may
// say "hvc1" in, and the forms that say nothing), and that the owner hears
// of the answer before any stream is created.
#include "tests/support/client_fixture.h"

#include <cstring>

using namespace quarn::rtmp_test;
using quarn::support::AmfValue;

namespace {

// AMF0 pieces beyond the shared ones: named members, objects of any values,
// strict arrays.
Bytes key(const std::string &name)
{
	Bytes out = be16(static_cast<uint16_t>(name.size()));
	out.insert(out.end(), name.begin(), name.end());
	return out;
}

Bytes object(const std::vector<std::pair<std::string, Bytes>> &members, uint8_t marker = 0x03)
{
	Bytes out = {marker};
	if (marker == 0x08)
		out = cat({out, be32(static_cast<uint32_t>(members.size()))});
	for (const auto &[name, value] : members)
		out = cat({out, key(name), value});
	return cat({out, {0x00, 0x00, 0x09}});
}

Bytes strict_array(const std::vector<Bytes> &elements)
{
	Bytes out = cat({{0x0A}, be32(static_cast<uint32_t>(elements.size()))});
	for (const auto &e : elements)
		out = cat({out, e});
	return out;
}

Bytes success_info()
{
	return amf_object({{"level", "status"},
			   {"code", "NetConnection.Connect.Success"},
			   {"description", "Connection succeeded."}});
}

// connect's _result with these properties and the usual information.
Bytes answer(const Bytes &properties, const Bytes &info = success_info())
{
	return cat({amf_string("_result"), amf_number(1), properties, info});
}

// The decoded values point into the bytes: both live together.
struct Decoded {
	Bytes bytes;
	AmfObject obj{};
	explicit Decoded(Bytes body) : bytes(std::move(body))
	{
		if (AMF_DecodeObject(&obj, reinterpret_cast<const char *>(bytes.data()),
				     static_cast<int>(bytes.size()), false) < 0)
			throw std::runtime_error("the answer does not decode");
	}
	~Decoded() { AMF_ResetObject(&obj); }
};

struct AnswerCase {
	const char *what;
	Bytes result;
	bool takes_hvc1;
	bool takes_mp4a;
	int caps_ex; // -1: none
	const char *described;
};

std::vector<AnswerCase> answer_cases()
{
	Bytes fms = amf_object({{"fmsVer", "FMS/3,5,7,7009"}});
	return {
		{"nginx and node-media-server: nothing of enhanced RTMP", answer(fms), false, false,
		 -1, "no enhanced RTMP answer"},
		{"null properties", answer(amf_null()), false, false, -1,
		 "no enhanced RTMP answer"},
		{"fourCcList names hvc1",
		 answer(object({{"fourCcList", strict_array({amf_string("av01"), amf_string("hvc1")})}})),
		 true, false, -1, "fourCcList [av01, hvc1]"},
		{"fourCcList \"*\"", answer(object({{"fourCcList", strict_array({amf_string("*")})}})),
		 true, true, -1, "fourCcList [*]"},
		{"fourCcList without hvc1",
		 answer(object({{"fourCcList", strict_array({amf_string("avc1")})}})), false, false, -1,
		 "fourCcList [avc1]"},
		{"info map: hvc1 CanDecode",
		 answer(object({{"videoFourCcInfoMap", object({{"hvc1", amf_number(1)}})},
				{"audioFourCcInfoMap", object({{"mp4a", amf_number(1)}})},
				{"capsEx", amf_number(3)}})),
		 true, true, 3, "videoFourCcInfoMap {hvc1: 1}, audioFourCcInfoMap {mp4a: 1}, capsEx 3"},
		{"info map: hvc1 CanForward only",
		 answer(object({{"videoFourCcInfoMap", object({{"hvc1", amf_number(4)}})}})), true,
		 false, -1, "videoFourCcInfoMap {hvc1: 4}"},
		{"info map: hvc1 CanEncode only is no use to a publisher",
		 answer(object({{"videoFourCcInfoMap", object({{"hvc1", amf_number(2)}})}})), false,
		 false, -1, "videoFourCcInfoMap {hvc1: 2}"},
		{"info map: \"*\" forwards everything",
		 answer(object({{"videoFourCcInfoMap", object({{"*", amf_number(4)}})},
				{"capsEx", amf_number(2)}})),
		 true, false, 2, "videoFourCcInfoMap {*: 4}, capsEx 2"},
		{"an ECMA array map in the information object",
		 answer(fms, object({{"code", amf_string("NetConnection.Connect.Success")},
				     {"videoFourCcInfoMap",
				      object({{"hvc1", amf_number(5)}}, 0x08)}})),
		 true, false, -1, "videoFourCcInfoMap {hvc1: 5}"},
		{"a key that is no FourCC, and a text flag, are passed over",
		 answer(object({{"videoFourCcInfoMap",
				 object({{"hvc1x", amf_number(1)}, {"hvc1", amf_string("1")}})},
				{"capsEx", amf_number(0)}})),
		 false, false, 0, "capsEx 0"},
	};
}

} // namespace

TEST(EnhancedNegotiation, ReadsEveryFormOfTheServersAnswer)
{
	for (const auto &c : answer_cases()) {
		SCOPED_TRACE(c.what);
		Decoded decoded(c.result);
		RTMPServerCaps caps;
		RTMP_ReadServerCaps(&caps, &decoded.obj);
		EXPECT_TRUE(caps.answered);
		EXPECT_EQ(RTMP_ServerTakesVideo(&caps, "hvc1"), c.takes_hvc1);
		EXPECT_EQ(RTMP_ServerTakesAudio(&caps, "mp4a"), c.takes_mp4a);
		EXPECT_EQ(caps.has_caps_ex, c.caps_ex >= 0);
		if (c.caps_ex >= 0) {
			EXPECT_EQ(caps.caps_ex, c.caps_ex);
		}
		char text[RTMP_SERVER_CAPS_TEXT_MAX];
		EXPECT_STREQ(RTMP_DescribeServerCaps(&caps, text, sizeof(text)), c.described);
	}
}

// More codecs than the record keeps, and a description longer than the
// buffer it is written into: both are cut, neither overruns.
TEST(EnhancedNegotiation, AnOverlongAnswerIsCutNotOverrun)
{
	std::vector<std::pair<std::string, Bytes>> members;
	for (int i = 0; i < 40; i++) {
		char name[16];
		snprintf(name, sizeof(name), "c%03d", i); // four-character codes
		members.emplace_back(name, amf_number(7));
	}
	members.emplace_back("hvc1", amf_number(1)); // past the kept ones
	Decoded decoded(answer(object({{"videoFourCcInfoMap", object(members)}})));
	RTMPServerCaps caps;
	RTMP_ReadServerCaps(&caps, &decoded.obj);
	EXPECT_EQ(caps.video_count, RTMP_SERVER_CODECS_MAX);
	EXPECT_FALSE(RTMP_ServerTakesVideo(&caps, "hvc1"));

	char small[24];
	memset(small, 'x', sizeof(small));
	RTMP_DescribeServerCaps(&caps, small, sizeof(small));
	EXPECT_EQ(strlen(small), sizeof(small) - 1);
	EXPECT_EQ(std::string(small), "videoFourCcInfoMap {c00");
}

// With an offer on the link, connect carries fourCcList (a strict array),
// the two info maps with CanEncode and capsEx, after the usual properties;
// without one, nothing of it (OneStreamPublishesAndCloses checks that).
TEST(EnhancedNegotiation, ConnectOffersTheCodecsAndCapabilities)
{
	Seen seen;
	ScriptedServer server([&](ScriptedServer::Peer &peer) {
		read_into(peer, seen, 2); // Set Chunk Size, connect
	});
	PublishingClient client(server.url(), {"key"});
	client->link.enhanced_offer.video_fourcc = AMF_LITERAL("hvc1");
	client->link.enhanced_offer.audio_fourcc = AMF_LITERAL("mp4a");
	client->link.enhanced_offer.caps_ex = RTMP_CAPS_EX_MULTITRACK;
	ASSERT_TRUE(RTMP_Connect(client.get()));
	ASSERT_EQ(server.join(), "");

	ASSERT_EQ(seen.names(), (std::vector<std::string>{"type 1", "connect"}));
	auto values = seen.messages[1].values();
	ASSERT_EQ(values.size(), 3u) << "nothing follows the connect object";
	const AmfValue &obj = values[2];
	EXPECT_EQ(obj.keys(),
		  (std::vector<std::string>{"app", "type", "flashVer", "swfUrl", "tcUrl", "fourCcList",
					    "videoFourCcInfoMap", "audioFourCcInfoMap", "capsEx"}));
	const AmfValue *list = obj.find("fourCcList");
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->type, AmfValue::Type::strict_array);
	ASSERT_EQ(list->elements.size(), 1u);
	EXPECT_EQ(list->elements[0].string, "hvc1");
	const AmfValue *video = obj.find("videoFourCcInfoMap");
	ASSERT_NE(video, nullptr);
	EXPECT_EQ(video->type, AmfValue::Type::object);
	EXPECT_EQ(video->keys(), std::vector<std::string>{"hvc1"});
	EXPECT_EQ(video->number_at("hvc1"), 2.0) << "CanEncode";
	const AmfValue *audio = obj.find("audioFourCcInfoMap");
	ASSERT_NE(audio, nullptr);
	EXPECT_EQ(audio->keys(), std::vector<std::string>{"mp4a"});
	EXPECT_EQ(audio->number_at("mp4a"), 2.0);
	EXPECT_EQ(obj.number_at("capsEx"), 2.0) << "Multitrack";
	RTMP_CloseSession(client.get());
}

// The owner's handler runs on connect's answer with the server's answer read,
// before any stream is created: a stream it appends there is prepared and
// created right after, like the ones known at connect (whose commands went
// with connect).
TEST(EnhancedNegotiation, TheOwnerHearsOfTheAnswerBeforeAnyStreamIsCreated)
{
	Seen seen;
	ScriptedServer server([&](ScriptedServer::Peer &peer) {
		read_into(peer, seen, 2);
		peer.send_command(answer(object({{"fourCcList", strict_array({amf_string("hvc1")})},
						 {"capsEx", amf_number(1)}})));
		read_into(peer, seen, 6); // releaseStream, FCPublish, createStream, twice
	});
	PublishingClient client(server.url(), {"key"});
	struct Heard {
		int calls = 0;
		bool takes_hvc1 = false;
		int caps_ex = -1;
		int streams_before = 0;
	} heard;
	client->link.enhanced_offer.video_fourcc = AMF_LITERAL("hvc1");
	client->link.on_connect_result = [](RTMPSession *r, void *param) {
		auto *h = static_cast<Heard *>(param);
		h->calls++;
		h->takes_hvc1 = RTMP_ServerTakesVideo(&r->server_caps, "hvc1");
		h->caps_ex = r->server_caps.caps_ex;
		h->streams_before = r->link.stream_count;
		RTMP_AppendStream(r, "track2");
	};
	client->link.on_connect_result_param = &heard;
	ASSERT_TRUE(RTMP_Connect(client.get()));
	// The script ends after the createStreams; the wait then fails.
	RTMP_AwaitStreamStart(client.get());
	RTMP_CloseSession(client.get());
	ASSERT_EQ(server.join(), "");

	EXPECT_EQ(heard.calls, 1);
	EXPECT_TRUE(heard.takes_hvc1);
	EXPECT_EQ(heard.caps_ex, 1);
	EXPECT_EQ(heard.streams_before, 1);
	EXPECT_EQ(seen.names(),
		  (std::vector<std::string>{"type 1", "connect", "releaseStream", "FCPublish",
					    "createStream", "releaseStream", "FCPublish",
					    "createStream"}));
	EXPECT_EQ(seen.command("releaseStream", 1)->values()[3].string, "track2");
}
