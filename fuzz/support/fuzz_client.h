// What the fuzz targets of the RTMP client share: a quiet but complete log
// (every message is formatted, so bad format arguments are caught), fresh
// sessions that cost no certificate loading, and a peer on a socket pair
// that plays the server's bytes to the client and swallows its replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rtmp_client.h"

namespace quarn::fuzz {

// Once per process, from LLVMFuzzerInitialize (defined with these helpers
// for every target): log handlers of the client and of libobs, the session
// template.
void init_client();

// Makes the certificates of a PEM file the sessions' trusted roots (the
// template's; every later new_session shares them). After init_client.
void trust_root_file(const char *path);

// A session as RTMP_SessionInit leaves it, sharing the template's TLS
// context (never released). free_session closes it and frees its link.
RTMPSession *new_session();
void free_session(RTMPSession *r);

// Prepares a session as the stream output does before it connects: the
// URL (kept by the caller; null: already applied), publishing, the flash version, one stream "key"
// (and "track2" for a second audio track), publisher credentials when
// asked, chunk size 4096.
void prepare_publisher(RTMPSession *r, const char *url, bool two_streams, bool credentials);

// Reads as the client of a publishing session does, once connect is sent:
// RTMP_AwaitStreamStart, then every further chunk (RTMP_ReadPacket) with
// each complete message dispatched (RTMP_ClientPacket) until reading
// fails. `after_chunk` (if set) runs after every chunk read.
void await_and_dispatch(RTMPSession *r, const std::function<void()> &after_chunk = {});

// Reads a little-endian 16-bit length and that many bytes from the front of
// the input; false when the input is used up. The way targets cut one input
// into several messages.
bool take_piece(const uint8_t *&data, size_t &size, std::vector<uint8_t> &out);

// One end of a socket pair for the client. A thread writes the peer's bytes
// into the other end, ends that direction once they are all written, and
// reads (and drops) whatever the client writes until the client closes.
// Receives on the client's end time out after a few seconds, so no input can
// hang a target.
class FeedPeer {
public:
	// Decides what the peer sends from what the client sent so far: it may
	// append to `out`, and sets `done` once it will append nothing more.
	// Called with no client bytes first, then after every receive.
	using Responder = std::function<void(const std::vector<uint8_t> &from_client,
					     std::vector<uint8_t> &out, bool &done)>;

	// Sends `input`, whatever the client says.
	FeedPeer(const uint8_t *input, size_t size);
	explicit FeedPeer(Responder responder);
	~FeedPeer();
	FeedPeer(const FeedPeer &) = delete;
	FeedPeer &operator=(const FeedPeer &) = delete;

	// Hands the client's end to the session, which closes it.
	void install(RTMPSession *r);
	// Closes the session (and so the client's end) and ends the peer
	// thread.
	void finish(RTMPSession *r);

private:
	void start();
	void run();
	void serve();

	int m_client = -1;
	int m_peer = -1;
	Responder m_responder;
	std::vector<uint8_t> m_from_client; // kept while a responder listens
	std::vector<uint8_t> m_out;
	bool m_out_done = false;
	std::thread m_thread;
	bool m_installed = false;
	bool m_finished = false;
};

} // namespace quarn::fuzz
