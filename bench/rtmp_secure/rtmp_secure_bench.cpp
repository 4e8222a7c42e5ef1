// What encryption and tunnelling cost the sending side.
// BM_SignedHandshakeCrypto: the client's cryptography of one signed
// handshake (key pair, shared secret, digests, signatures, RC4 keys and the
// 1536-byte key-stream advance), without the network.
// BM_WriteTags/<mode>/<size>: RTMP_Write of video tags into one end of a
// socket pair whose other end a thread drains, plain (0), with RC4 on every
// byte (1) and through the HTTP tunnel (2, one POST per message); figures
// are throughput and the writing thread's CPU ms per MB.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <mbedtls/arc4.h>
#include <util/bmem.h>

#include "rtmp_client.h"
#include "rtmp_handshake_crypto.h"
#include "rtmp_handshake_keys.h"

namespace {

// Counts only the calling thread's CPU time, so the draining thread's work stays out of a
// difference of two readings as long as both are taken on the writing thread.
double thread_cpu_seconds()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void BM_SignedHandshakeCrypto(benchmark::State &state)
{
	RTMPSession session;
	RTMP_SessionInit(&session);
	const RTMPHandshakeKeys *keys = RTMP_GetHandshakeKeys();
	// The server's side, made once.
	void *server = RTMP_DHCreate();
	uint8_t server_pub[RTMP_DH_KEY_SIZE];
	// Draws on the session's random generator, so RTMP_SessionInit has to run first. Only the
	// public half is used in the loop.
	RTMP_DHGenerateKey(static_cast<RTMPDH *>(server), &session.tls->ctr_drbg, server_pub);
	std::vector<uint8_t> c1(RTMP_HANDSHAKE_BLOCK), s1(RTMP_HANDSHAKE_BLOCK, 7),
		c2(RTMP_HANDSHAKE_BLOCK);

	for (auto _ : state) {
		void *dh = RTMP_DHCreate();
		RTMP_RandomBytes(&session, c1.data(), c1.size());
		// The order matters: the offsets are read from the block's own bytes, so the random fill
		// comes first, then the public key is written in place, and the digest goes in last.
		uint32_t dh_pos = GetDHOffset2(c1.data());
		uint8_t secret[RTMP_DH_KEY_SIZE], digest[RTMP_DIGEST_SIZE], key[RTMP_DIGEST_SIZE];
		bool ok = RTMP_DHGenerateKey(static_cast<RTMPDH *>(dh), &session.tls->ctr_drbg,
					     c1.data() + dh_pos);
		uint32_t pos = GetDigestOffset2(c1.data());
		ok = ok &&
		     ComputeHandshakeDigest(pos, c1.data(), keys->client_key, 30, c1.data() + pos);
		// The full digest check runs over a block of sevens that nobody signed, so a mismatch is
		// the expected answer and a match counts as failure.
		ok = ok && CheckHandshakeDigest(GetDigestOffset2(s1.data()), s1.data(),
						keys->server_key, 36) == false;
		ok = ok && RTMP_DHComputeSecret(static_cast<RTMPDH *>(dh), &session.tls->ctr_drbg,
						server_pub, secret);
		mbedtls_arc4_context in, out;
		mbedtls_arc4_init(&in);
		mbedtls_arc4_init(&out);
		// Each direction is keyed from the shared secret and one side's public key: the server's
		// for sending, the client's for receiving. RC4 takes the first 16 bytes of the digest, and
		// setup has consumed them before the next HMAC overwrites the buffer.
		RTMP_HmacSha256(secret, sizeof(secret), server_pub, sizeof(server_pub), key);
		mbedtls_arc4_setup(&out, key, 16);
		RTMP_HmacSha256(secret, sizeof(secret), c1.data() + dh_pos, RTMP_DH_KEY_SIZE, key);
		mbedtls_arc4_setup(&in, key, 16);
		RTMP_RandomBytes(&session, c2.data(), c2.size());
		// Signing takes two steps: an HMAC over 32 bytes of the peer's block gives a one-off key,
		// which then signs the first 1504 bytes. The signature fills the last 32, and 1504 + 32 =
		// 1536.
		RTMP_HmacSha256(keys->client_key, 62, s1.data(), 32, key);
		RTMP_HmacSha256(key, sizeof(key), c2.data(), 1504, c2.data() + 1504);
		RTMP_HmacSha256(keys->server_key, 68, c1.data() + pos, 32, key);
		RTMP_HmacSha256(key, sizeof(key), s1.data(), 1504, digest);
		std::vector<uint8_t> scratch(RTMP_HANDSHAKE_BLOCK);
		// Both key streams move on by one handshake block; the output itself is discarded.
		mbedtls_arc4_crypt(&in, scratch.size(), scratch.data(), scratch.data());
		mbedtls_arc4_crypt(&out, scratch.size(), scratch.data(), scratch.data());
		mbedtls_arc4_free(&in);
		mbedtls_arc4_free(&out);
		// Freed before the result is looked at, so leaving the loop on failure does not leak the
		// key pair.
		RTMP_DHFree(&dh);
		if (!ok) {
			state.SkipWithError("handshake cryptography failed");
			break;
		}
		benchmark::DoNotOptimize(digest);
	}
	RTMP_DHFree(&server);
	RTMP_TLS_Release(&session);
}

// The values are the benchmark's first argument, so they also appear in the row names.
enum Mode {
	kPlain = 0,
	kRc4 = 1,
	kTunnel = 2
};

void *rc4_state(uint8_t seed)
{
	auto *ctx = static_cast<mbedtls_arc4_context *>(bmalloc(sizeof(mbedtls_arc4_context)));
	uint8_t key[16];
	for (int i = 0; i < 16; i++)
		key[i] = uint8_t(seed + i);
	mbedtls_arc4_init(ctx);
	mbedtls_arc4_setup(ctx, key, sizeof(key));
	return ctx;
}

void BM_WriteTags(benchmark::State &state)
{
	const Mode mode = Mode(state.range(0));
	const size_t size = size_t(state.range(1));
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
		throw std::runtime_error("no socket pair");
	// Without a thread emptying the far end, the socket buffer would fill and RTMP_Write would
	// block. It ends when recv returns zero or an error.
	std::thread reader([fd = fds[1]] {
		std::vector<char> buf(1 << 20);
		while (recv(fd, buf.data(), buf.size(), 0) > 0) {
		}
	});

	RTMPSession session;
	RTMP_SessionInit(&session);
	// The connected socket goes straight into the session with no handshake or connect exchange,
	// so the chunk size and stream id are set by hand.
	session.sock_buf.socket = fds[0];
	session.out_chunk_size = 4096;
	RTMP_AppendStream(&session, "bench");
	session.link.streams[0].id = 1;
	session.link.hostname = AMF_LITERAL("bench.example");
	session.link.port = 80;
	if (mode == kRc4) {
		session.link.rc4_in = rc4_state(1);
		session.link.rc4_out = rc4_state(2);
	} else if (mode == kTunnel) {
		session.link.protocol = RTMP_FEATURE_HTTP;
		session.client_id.val = bstrdup("/bench");
		session.client_id.len = 6;
	}

	// An FLV tag is an 11-byte header, the data and a 4-byte trailer. The size is 24-bit
	// big-endian: 307200 is 0x04B000, giving the bytes 04 B0 00.
	std::vector<char> tag(11 + size + 4, 0);
	tag[0] = 9;
	tag[1] = char(size >> 16);
	tag[2] = char(size >> 8);
	tag[3] = char(size);
	for (size_t i = 0; i < size; i++)
		tag[11 + i] = char(i * 131);
	uint32_t timestamp = 33;
	uint64_t bytes = 0;
	double cpu_start = thread_cpu_seconds();
	for (auto _ : state) {
		tag[4] = char(timestamp >> 16);
		tag[5] = char(timestamp >> 8);
		tag[6] = char(timestamp);
		if (RTMP_Write(&session, tag.data(), int(tag.size()), 0) != int(tag.size())) {
			state.SkipWithError("RTMP_Write failed");
			break;
		}
		bytes += tag.size();
		timestamp += 33;
	}
	double cpu = thread_cpu_seconds() - cpu_start;
	state.SetBytesProcessed(int64_t(bytes));
	state.counters["cpu_ms_per_MB"] = bytes ? cpu * 1e3 / (double(bytes) / 1e6) : 0;

	// Ends without the closing commands: the peer only drains.
	session.link.streams[0].id = -1;
	RTMP_CloseSession(&session);
	// Wakes the reader if it is still in recv. The descriptor is closed only after the join, so
	// its number cannot be reused while the thread still reads from it.
	shutdown(fds[1], SHUT_RDWR);
	reader.join();
	close(fds[1]);
	RTMP_ResetLink(&session);
	RTMP_TLS_Release(&session);
}

} // namespace

BENCHMARK(BM_SignedHandshakeCrypto)->Unit(benchmark::kMillisecond);
// Nine rows, three modes by three sizes. Throughput is taken over wall time, since the writer may
// also wait for the reader.
BENCHMARK(BM_WriteTags)
	->ArgsProduct({{kPlain, kRc4, kTunnel}, {1024, 30 * 1024, 300 * 1024}})
	->UseRealTime();

BENCHMARK_MAIN();
