// The signed handshake of encrypted sessions: block positions, digests,
// the type 8/9 signature transforms, the Diffie-Hellman key checks, and
// whole connections to the independent test server with its faults.
#include "secure_fixture.h"

#include <fstream>
#include <random>

#include <mbedtls/md.h>

#include "rtmp_handshake_crypto.h"
#include "rtmp_handshake_keys.h"
#include "tools/support/temp_dir.h"
#include "tools/throttle-proxy/throttle_proxy.h"

using namespace quarn::rtmp_test;
namespace support = quarn::support;

namespace {

// The size of C1 and of C2. Together with the single byte C0, the client's part of the handshake
// takes 1 + 1536 + 1536 = 3073 bytes, the count used on the captured traffic further down.
constexpr size_t kBlock = 1536;

Bytes filled(uint8_t value)
{
	return Bytes(kBlock, value);
}

// The handshake keys are process-wide: every test that changes them puts
// the built-in ones back.
struct KeysGuard {
	// As a destructor this also runs when a failed ASSERT leaves the test early, so changed keys
	// cannot leak into the tests that follow.
	~KeysGuard() { RTMP_SetHandshakeKeys(nullptr); }
};

// An independent HMAC-SHA256 to compare with the client's digest. The caller gives the key length,
// as the digests use just the leading text of a key: 30 bytes for the client's, 36 for the
// server's.
Bytes hmac(const uint8_t *key, size_t key_size, const Bytes &data)
{
	Bytes out(32);
	mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, key_size, data.data(),
			data.size(), out.data());
	return out;
}

} // namespace

// Each position is a sum of four bytes, reduced by a modulus and added to a base. For 0xFF the sum
// is 4 * 255 = 1020; 1020 % 728 = 292 gives digests at 304 and 1068, and 1020 % 632 = 388 gives
// keys at 1160 and 396.
TEST(HandshakeBlock, PositionsOfDigestAndKey)
{
	struct Case {
		uint8_t fill;
		uint32_t digest1, digest2, dh1, dh2;
	} cases[] = {
		// Four bytes summing to 0 and to 1020 (the largest sum).
		{0x00, 12, 776, 772, 8},
		{0xFF, 1020 % 728 + 12, 1020 % 728 + 776, 1020 % 632 + 772, 1020 % 632 + 8},
	};
	for (const auto &c : cases) {
		Bytes b = filled(c.fill);
		EXPECT_EQ(GetDigestOffset1(b.data()), c.digest1);
		EXPECT_EQ(GetDigestOffset2(b.data()), c.digest2);
		EXPECT_EQ(GetDHOffset1(b.data()), c.dh1);
		EXPECT_EQ(GetDHOffset2(b.data()), c.dh2);
	}
	// Whatever the bytes, digest and key stay inside the block, and the
	// bytes a position is derived from lie outside what is written there.
	std::mt19937 gen(7);
	// The bounds are tight. The largest remainders are 727 and 631, so the second digest ends at
	// 727 + 776 + 32 = 1535 and the keys end at 631 + 772 + 128 = 1531 and 631 + 8 + 128 = 767.
	// The fixed seed makes a failure repeatable.
	for (int i = 0; i < 2000; i++) {
		Bytes b(kBlock);
		for (auto &x : b)
			x = uint8_t(gen());
		EXPECT_LE(GetDigestOffset1(b.data()) + 32, kBlock);
		EXPECT_LE(GetDigestOffset2(b.data()) + 32, kBlock);
		EXPECT_LE(GetDHOffset1(b.data()) + 128, 1532u);
		EXPECT_LE(GetDHOffset2(b.data()) + 128, 768u);
		EXPECT_GE(GetDigestOffset2(b.data()), 776u);
	}
}

TEST(HandshakeBlock, DigestCoversEverythingButItself)
{
	const RTMPHandshakeKeys *keys = RTMP_DefaultHandshakeKeys();
	Bytes block = pattern(kBlock, 3);
	uint32_t pos = GetDigestOffset2(block.data());
	uint8_t digest[32];
	ASSERT_TRUE(ComputeHandshakeDigest(pos, block.data(), keys->client_key, 30, digest));

	// The expected input is the block with the 32 digest bytes cut out, 1504 bytes in all, not the
	// block with those bytes set to zero.
	Bytes joined(block.begin(), block.begin() + pos);
	joined.insert(joined.end(), block.begin() + pos + 32, block.end());
	EXPECT_EQ(Bytes(digest, digest + 32), hmac(keys->client_key, 30, joined));

	// Storing the digest does not move its own position, because the bytes that pos was derived
	// from lie outside the 32 written here.
	std::copy(digest, digest + 32, block.begin() + pos);
	EXPECT_TRUE(CheckHandshakeDigest(pos, block.data(), keys->client_key, 30));
	EXPECT_FALSE(CheckHandshakeDigest(pos, block.data(), keys->server_key, 36));
	// Offsets 0 and 1535 are covered by the hash, so changing them alters the computed digest. The
	// offsets pos and pos + 31 are the ends of the stored digest, so changing them alters the
	// value it is compared with.
	for (size_t flip : {size_t(0), size_t(pos), size_t(pos + 31), size_t(kBlock - 1)}) {
		Bytes changed = block;
		changed[flip] ^= 1;
		EXPECT_FALSE(CheckHandshakeDigest(pos, changed.data(), keys->client_key, 30))
			<< flip;
	}
	// A digest at 1505 would end at 1537, one byte past the block, and has to be refused instead
	// of read.
	EXPECT_FALSE(
		ComputeHandshakeDigest(kBlock - 31, block.data(), keys->client_key, 30, digest));
}

// Published test vectors, with the block's words little-endian as the
// handshake stores them: XTEA with key 00 01 .. 0f encrypts 41424344
// 45464748 to 497df3d0 72612cb5; Blowfish with an all-zero key encrypts 0 0
// to 4ef99745 6198dd78. The key at index 7 is the vector's; the key source
// bytes 7, 22, 37 and 52 all pick it.
TEST(HandshakeSignature, TransformsUseTheKeyTheSourceBytePicks)
{
	KeysGuard guard;
	RTMPHandshakeKeys keys = *RTMP_DefaultHandshakeKeys();
	// All the other entries get values that differ from index to index, so a transform that picked
	// a wrong key would not produce the published result.
	for (int i = 0; i < 15; i++) {
		for (int w = 0; w < 4; w++)
			keys.xtea[i][w] = 0xA5A5A5A5u + uint32_t(i * 4 + w);
		std::fill(std::begin(keys.blowfish[i]), std::end(keys.blowfish[i]), uint8_t(i + 1));
	}
	keys.xtea[7][0] = 0x00010203;
	keys.xtea[7][1] = 0x04050607;
	keys.xtea[7][2] = 0x08090a0b;
	keys.xtea[7][3] = 0x0c0d0e0f;
	std::fill(std::begin(keys.blowfish[7]), std::end(keys.blowfish[7]), uint8_t(0));
	RTMP_SetHandshakeKeys(&keys);

	// The signature is encrypted in four blocks of 8 bytes, and the source byte at the start of
	// each block's range picks the key, modulo 15: 22 - 15, 37 - 30 and 52 - 45 all give 7.
	uint8_t source[32] = {};
	source[0] = 7;
	source[8] = 22;
	source[16] = 37;
	source[24] = 52;

	// Type 8 uses XTEA and type 9 Blowfish. For types 6 and 3 the signature must come back
	// unchanged. The XTEA rows look reversed next to the published words because each 32-bit word
	// is stored lowest byte first: 41424344 becomes 44 43 42 41.
	struct Case {
		int type;
		Bytes plain, cipher;
	} cases[] = {
		{8,
		 {0x44, 0x43, 0x42, 0x41, 0x48, 0x47, 0x46, 0x45},
		 {0xd0, 0xf3, 0x7d, 0x49, 0xb5, 0x2c, 0x61, 0x72}},
		{9, Bytes(8, 0), {0x45, 0x97, 0xf9, 0x4e, 0x78, 0xdd, 0x98, 0x61}},
		{6, Bytes(8, 0x11), Bytes(8, 0x11)},
		{3, Bytes(8, 0x11), Bytes(8, 0x11)},
	};
	for (const auto &c : cases) {
		uint8_t signature[32];
		for (int b = 0; b < 4; b++)
			std::copy(c.plain.begin(), c.plain.end(), signature + 8 * b);
		RTMP_TransformSignature(c.type, signature, source);
		for (int b = 0; b < 4; b++)
			EXPECT_EQ(Bytes(signature + 8 * b, signature + 8 * b + 8), c.cipher)
				<< "type " << c.type << " block " << b;
	}

	// Another index gives another block.
	source[8] = 8;
	uint8_t signature[32] = {};
	RTMP_TransformSignature(9, signature, source);
	EXPECT_EQ(Bytes(signature, signature + 8),
		  (Bytes{0x45, 0x97, 0xf9, 0x4e, 0x78, 0xdd, 0x98, 0x61}));
	// Both blocks started with equal contents, so the difference comes from the key alone: the
	// first still uses index 7, the second now index 8.
	EXPECT_NE(Bytes(signature + 8, signature + 16), Bytes(signature, signature + 8));
}

TEST(HandshakeKeys, BuiltInTextsAndReplacement)
{
	KeysGuard guard;
	const RTMPHandshakeKeys *keys = RTMP_GetHandshakeKeys();
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(keys->client_key), 30),
		  "Genuine Adobe Flash Player 001");
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(keys->server_key), 36),
		  "Genuine Adobe Flash Media Server 001");
	// The texts differ in length, 30 and 36 bytes, but the 32 bytes that follow must be the same
	// in both keys. Hence the different starting offsets.
	EXPECT_TRUE(
		std::equal(keys->client_key + 30, keys->client_key + 62, keys->server_key + 36));

	RTMPHandshakeKeys other = *keys;
	other.xtea[3][2] = 42;
	RTMP_SetHandshakeKeys(&other);
	other.xtea[3][2] = 43; // the client keeps its own copy
	EXPECT_EQ(RTMP_GetHandshakeKeys()->xtea[3][2], 42u);
	RTMP_SetHandshakeKeys(nullptr);
	// Compares addresses, not contents: null has to bring back the built-in table itself, not a
	// copy of it.
	EXPECT_EQ(RTMP_GetHandshakeKeys(), RTMP_DefaultHandshakeKeys());
}

// Runs the range and subgroup checks on chosen values, then passes the same values as bytes
// through the entry point that takes a peer's key, so both must agree on what is accepted.
TEST(DiffieHellman, PublicValueChecks)
{
	void *state = RTMP_DHCreate();
	ASSERT_NE(state, nullptr);
	// p from its published hex digits: the group the server uses.
	mbedtls_mpi p, q, y;
	mbedtls_mpi_init(&p);
	mbedtls_mpi_init(&q);
	mbedtls_mpi_init(&y);
	ASSERT_EQ(mbedtls_mpi_read_string(&p, 16,
					  "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
					  "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
					  "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
					  "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
					  "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
					  "FFFFFFFFFFFFFFFF"),
		  0);
	// With p odd, subtracting 1 and shifting right once gives exactly q = (p - 1) / 2, the order
	// of the subgroup that the y^q check tests for.
	mbedtls_mpi_sub_int(&q, &p, 1);
	mbedtls_mpi_shift_r(&q, 1);

	struct Case {
		// A zero offset selects the small value instead, so y = p itself cannot be written as a
		// row. The value p-2 is in range but outside the subgroup: p is 7 modulo 8, so 2^q is 1
		// while (-1)^q is -1, which makes (p-2)^q equal -1. That case is accepted with a warning,
		// whereas 2 and 4 pass silently.
		int offset_from_p; // y = p + offset, or a small value when p is not used
		int small;
		bool accepted;
		const char *line;
		int level;
	} cases[] = {
		{0, 0, false, "DH public key must be at least 2", RTMP_LOGERROR},
		{0, 1, false, "DH public key must be at least 2", RTMP_LOGERROR},
		{0, 2, true, nullptr, 0},
		{0, 4, true, nullptr, 0},
		{-2, 0, true, "DH public key does not fulfill y^q mod p = 1", RTMP_LOGWARNING},
		{-1, 0, false, "DH public key must be at most p-2", RTMP_LOGERROR},
		{1, 0, false, "DH public key must be at most p-2", RTMP_LOGERROR},
	};
	for (const auto &c : cases) {
		LogCapture log;
		if (c.offset_from_p) {
			mbedtls_mpi_copy(&y, &p);
			mbedtls_mpi_add_int(&y, &y, c.offset_from_p);
		} else {
			mbedtls_mpi_lset(&y, c.small);
		}
		EXPECT_EQ(CheckDHPublicKey(&y, &p, &q), c.accepted)
			<< c.small << " " << c.offset_from_p;
		if (c.line)
			EXPECT_TRUE(log.contains(c.level, c.line)) << log.dump();
		else
			EXPECT_TRUE(log.lines().empty()) << log.dump();

		// The same check guards the peer's value before the secret.
		uint8_t bytes[128];
		// The group is 1024 bits wide, so 128 bytes hold even p + 1, and small values get leading
		// zeros. This second check comes after the log assertions so that its own lines cannot
		// disturb them.
		ASSERT_EQ(mbedtls_mpi_write_binary(&y, bytes, sizeof(bytes)), 0);
		EXPECT_EQ(RTMP_DHCheckPeerKey(static_cast<RTMPDH *>(state), bytes), c.accepted);
	}
	mbedtls_mpi_free(&p);
	mbedtls_mpi_free(&q);
	mbedtls_mpi_free(&y);
	RTMP_DHFree(&state);
	EXPECT_EQ(state, nullptr);
}

// ---- whole connections to the test server ----

namespace {

// Returns the JSON value as written, so a string keeps its quotes, which is why callers compare
// with "\"encrypted\"". The 4 skips two quotes, the colon and the space. The value ends at the
// first comma or brace, so this does not suit values that contain either; a missing field gives an
// empty string.
std::string event_field(const std::string &line, const std::string &name)
{
	auto at = line.find("\"" + name + "\": ");
	if (at == std::string::npos)
		return "";
	auto start = at + name.size() + 4;
	auto end = line.find_first_of(",}", start);
	return line.substr(start, end - start);
}

} // namespace

// The proxy sits between client and server and keeps the raw bytes, so the test can compare what
// crossed the wire with what the server decrypted and recorded.
TEST(EncryptedPublish, ServerDecryptsWhatTheClientWrote)
{
	support::RtmpTestServer server;
	support::ThrottleProxy proxy(
		support::ThrottleProxyOptions{.upstream_port = server.port(), .capture = true});
	auto track = sample_track();
	{
		PublishingClient client(
			"rtmpe://127.0.0.1:" + std::to_string(proxy.port()) + "/live", {"enc"});
		ASSERT_TRUE(RTMP_Connect(client.get())) << client->last_error_code;
		EXPECT_NE(client->link.rc4_in, nullptr);
		EXPECT_NE(client->link.rc4_out, nullptr);
		EXPECT_NE(client->link.dh, nullptr);
		ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
		write_track(client.get(), track);
		RTMP_CloseSession(client.get());
		ASSERT_TRUE(server.wait_unpublished("enc"));

		// The states outlive the close and go with the link.
		EXPECT_NE(client->link.rc4_in, nullptr);
		RTMP_ResetLink(client.get());
		EXPECT_EQ(client->link.rc4_in, nullptr);
		EXPECT_EQ(client->link.rc4_out, nullptr);
		EXPECT_EQ(client->link.dh, nullptr);
	}
	expect_recorded(server, "enc", track);

	auto handshakes = events_with(server, {"\"event\": \"handshake\""});
	ASSERT_EQ(handshakes.size(), 1u);
	EXPECT_EQ(event_field(handshakes[0], "variant"), "\"encrypted\"");
	EXPECT_EQ(event_field(handshakes[0], "c0"), "6");
	EXPECT_EQ(event_field(handshakes[0], "client_version"), "\"128.0.3.2\"");
	EXPECT_EQ(event_field(handshakes[0], "client_scheme"), "2");
	EXPECT_EQ(event_field(handshakes[0], "c2_valid"), "true");
	EXPECT_EQ(event_field(handshakes[0], "rc4"), "true");

	// On the wire: C0 = 6 with the digest version, and nothing readable
	// after the handshake.
	Bytes wire = proxy.captured(0, support::Direction::to_server);
	// Anything beyond 3073 bytes follows C0, C1 and C2 and must be encrypted. The version is read
	// at offset 5, after C0 and the first four bytes of C1. In an unencrypted session the command
	// name "connect" would be readable in this remainder.
	ASSERT_GT(wire.size(), 3073u);
	EXPECT_EQ(wire[0], 6);
	EXPECT_EQ(Bytes(wire.begin() + 5, wire.begin() + 9), (Bytes{128, 0, 3, 2}));
	std::string after(wire.begin() + 3073, wire.end());
	EXPECT_EQ(after.find("connect"), std::string::npos);
	EXPECT_EQ(after.find("onMetaData"), std::string::npos);
	EXPECT_TRUE(events_with(server, {"\"event\": \"anomaly\""}).empty());
}

// The tunnel replaces the transport alone: the server has to see one handshake that is both
// tunnelled and encrypted, and the recorded track must still match.
TEST(EncryptedPublish, ThroughTheHttpTunnel)
{
	support::RtmpTestServer server;
	auto track = sample_track();
	PublishingClient client(server.url("live", "rtmpte"), {"tunnelled"});
	publish_track(server, client, "tunnelled", track);
	expect_recorded(server, "tunnelled", track);
	auto handshakes = events_with(server, {"\"event\": \"handshake\""});
	ASSERT_EQ(handshakes.size(), 1u);
	EXPECT_EQ(event_field(handshakes[0], "transport"), "\"rtmpt\"");
	EXPECT_EQ(event_field(handshakes[0], "variant"), "\"encrypted\"");
}

// How the client takes servers that answer the signed handshake otherwise.
TEST(EncryptedPublish, ServerAnswers)
{
	// Connecting and encrypting are separate outcomes. A server that answers 3 to the client's 6
	// still gets a working session, but a plain one with no RC4 state. A digest at the other
	// position costs a warning, while a bad digest or signature ends the connection.
	struct Case {
		const char *fault;
		bool connects;
		bool encrypted; // RC4 installed
		int level;
		const char *line;
	} cases[] = {
		{"simple-answer", true, false, RTMP_LOGWARNING,
		 "HandShake: Type mismatch: client sent 6, server answered 3"},
		{"other-scheme", true, true, RTMP_LOGWARNING,
		 "Trying different position for server digest!"},
		{"bad-signature", false, false, RTMP_LOGWARNING,
		 "HandShake: Server not genuine Adobe!"},
		{"bad-digest", false, false, RTMP_LOGERROR, "Couldn't verify the server digest"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fault);
		support::RtmpTestServer server({"--handshake-fault", c.fault});
		LogCapture log;
		PublishingClient client(server.url("live", "rtmpe"), {"key"});
		if (!c.connects) {
			EXPECT_FALSE(RTMP_Connect(client.get()));
			EXPECT_FALSE(RTMP_SocketOpen(client.get()));
			EXPECT_TRUE(log.contains(RTMP_LOGERROR, "RTMP_Connect1, handshake failed."))
				<< log.dump();
			// A failed handshake must leave no cipher state behind, besides having closed the
			// socket.
			EXPECT_EQ(client->link.rc4_in, nullptr);
			EXPECT_EQ(client->link.rc4_out, nullptr);
		} else {
			auto track = sample_track(12);
			ASSERT_TRUE(RTMP_Connect(client.get()));
			EXPECT_EQ(client->link.rc4_in != nullptr, c.encrypted);
			EXPECT_EQ(client->link.rc4_out != nullptr, c.encrypted);
			ASSERT_TRUE(RTMP_AwaitStreamStart(client.get()));
			write_track(client.get(), track);
			RTMP_CloseSession(client.get());
			ASSERT_TRUE(server.wait_unpublished("key"));
			expect_recorded(server, "key", track);
		}
		EXPECT_TRUE(log.contains(c.level, c.line)) << log.dump();
	}
}

// Servers of handshake types 8 and 9 encrypt the signatures with their key
// tables: with the server's tables the client connects, with others the
// server's signature does not verify.
TEST(EncryptedPublish, SignatureTypesWithTheServersKeyTables)
{
	KeysGuard guard;
	std::mt19937 gen(2024);
	// Works on a copy of the built-in keys, so the texts used for the digests stay valid and just
	// the two encryption tables change.
	RTMPHandshakeKeys keys = *RTMP_DefaultHandshakeKeys();
	for (auto &key : keys.xtea)
		for (auto &w : key)
			w = uint32_t(gen());
	for (auto &key : keys.blowfish)
		for (auto &b : key)
			b = uint8_t(gen());

	support::TempDir dir("quarn-keys");
	std::ofstream json(dir / "keys.json");
	json << "{\"xtea\": [";
	for (int i = 0; i < 15; i++) {
		json << (i ? ", [" : "[");
		for (int w = 0; w < 4; w++)
			json << (w ? ", " : "") << keys.xtea[i][w];
		json << "]";
	}
	json << "], \"blowfish\": [";
	for (int i = 0; i < 15; i++) {
		// The 24 key bytes become 48 hex digits. Each snprintf writes two digits and a terminator
		// that the next one overwrites, and the last terminator still lies within the 64 bytes.
		char hex[64] = {};
		for (int b = 0; b < 24; b++)
			snprintf(hex + 2 * b, 3, "%02x", keys.blowfish[i][b]);
		json << (i ? ", \"" : "\"") << hex << "\"";
	}
	json << "]}";
	// Closing flushes the file, which has to be complete before the servers started below read it.
	json.close();

	for (const char *type : {"8", "9"}) {
		SCOPED_TRACE(type);
		support::RtmpTestServer server({"--signature-type", type, "--signature-keys",
						(dir / "keys.json").string()});

		// Set inside the loop because the second half of the body goes back to the built-in keys;
		// otherwise the run for type 9 would start with the wrong tables.
		RTMP_SetHandshakeKeys(&keys);
		auto track = sample_track(12);
		{
			LogCapture log;
			PublishingClient client(server.url("live", "rtmpe"), {"typed"});
			publish_track(server, client, "typed", track);
			// The client asks for type 6, so an answer of 8 or 9 is logged as a mismatch, yet the
			// session goes on.
			EXPECT_TRUE(log.contains(RTMP_LOGWARNING,
						 std::string("server answered ") + type))
				<< log.dump();
		}
		expect_recorded(server, "typed", track);
		// Shows that the signatures verify in both directions: the client accepted the server's,
		// and the server found the client's C2 valid. Counted before the second connection, so
		// exactly one event is expected.
		EXPECT_EQ(
			events_with(server, {"\"c2_valid\": true", std::string("\"s0\": ") + type})
				.size(),
			1u);

		// The server keeps its tables while the client drops them, so the same signature now
		// decrypts to a mismatch. This proves that the success above came from the shared tables.
		RTMP_SetHandshakeKeys(nullptr);
		LogCapture log;
		PublishingClient client(server.url("live", "rtmpe"), {"other"});
		EXPECT_FALSE(RTMP_Connect(client.get()));
		EXPECT_TRUE(log.contains(RTMP_LOGWARNING, "HandShake: Server not genuine Adobe!"))
			<< log.dump();
	}
}
