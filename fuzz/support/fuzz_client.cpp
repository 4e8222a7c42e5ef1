#include "fuzz_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <util/base.h>
#include <util/bmem.h>

#include "rtmp_log.h"

namespace quarn::fuzz {
namespace {

// Every message is formatted (and then dropped): a format that reads past
// a text or takes the wrong argument shows up under the sanitizers.
void format_and_drop(int level, const char *format, va_list args)
{
	(void)level;
	char text[2048];
	vsnprintf(text, sizeof(text), format, args);
}

void quiet_libobs(int level, const char *format, va_list args, void *param)
{
	(void)param;
	format_and_drop(level, format, args);
}

RTMPSession *session_template = nullptr;

void set_timeouts(int fd, int ms)
{
	timeval tv{ms / 1000, (ms % 1000) * 1000};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

} // namespace

void init_client()
{
	if (session_template)
		return;
	base_set_log_handler(quiet_libobs, nullptr);
	RTMP_LogSetHandler(format_and_drop);
	// Every level: the hex dumps of received chunks run too.
	RTMP_LogSetThreshold(RTMP_LOGALL);
	// The trusted roots are never used here; an empty set loads at once.
	setenv("SSL_CERT_FILE", "/dev/null", 1);
	session_template = new RTMPSession;
	RTMP_SessionInit(session_template);
	// A fixed sequence of handshake filler, so that runs repeat.
	srand(1);
}

void trust_root_file(const char *path)
{
	setenv("SSL_CERT_FILE", path, 1);
	RTMPTlsContext *tls = session_template->tls;
	if (tls->chain) {
		mbedtls_x509_crt_free(tls->chain);
		bfree(tls->chain);
		tls->chain = nullptr;
	}
	RTMP_TLS_LoadCerts(session_template);
}

void prepare_publisher(RTMPSession *r, const char *url, bool two_streams, bool credentials)
{
	if (url)
		RTMP_ApplyURL(r, url);
	RTMP_SetPublishMode(r);
	r->link.flash_ver = AmfString AMF_LITERAL("FMLE/3.0 (compatible; FMSc/1.0)");
	r->link.swf_url = r->link.tc_url;
	if (credentials) {
		r->link.pub_user = AmfString AMF_LITERAL("user");
		r->link.pub_passwd = AmfString AMF_LITERAL("secret");
	}
	RTMP_AppendStream(r, "key");
	if (two_streams)
		RTMP_AppendStream(r, "track2");
	r->out_chunk_size = 4096;
	r->send_chunk_size_info = true;
	r->use_nagle = true;
}

void await_and_dispatch(RTMPSession *r, const std::function<void()> &after_chunk)
{
	RTMP_AwaitStreamStart(r);
	RTMPMessage m;
	std::memset(&m, 0, sizeof(m));
	while (RTMP_SocketOpen(r) && RTMP_ReadPacket(r, &m)) {
		if (after_chunk)
			after_chunk();
		if (RTMPMessage_IsComplete(&m))
			RTMP_ClientPacket(r, &m);
		RTMPMessage_Free(&m);
		std::memset(&m, 0, sizeof(m));
	}
	RTMPMessage_Free(&m);
}

RTMPSession *new_session()
{
	auto *r = static_cast<RTMPSession *>(std::malloc(sizeof(RTMPSession)));
	std::memcpy(r, session_template, sizeof(RTMPSession));
	r->sock_buf.start = r->sock_buf.buf;
	return r;
}

void free_session(RTMPSession *r)
{
	RTMP_CloseSession(r);
	RTMP_ResetLink(r);
	// The TLS context is the template's.
	std::free(r);
}

bool take_piece(const uint8_t *&data, size_t &size, std::vector<uint8_t> &out)
{
	if (size < 2)
		return false;
	size_t len = size_t(data[0]) | size_t(data[1]) << 8;
	data += 2;
	size -= 2;
	if (len > size)
		len = size;
	out.assign(data, data + len);
	data += len;
	size -= len;
	return true;
}

FeedPeer::FeedPeer(const uint8_t *input, size_t size) : m_out(input, input + size), m_out_done(true)
{
	start();
}

FeedPeer::FeedPeer(Responder responder) : m_responder(std::move(responder))
{
	m_responder(m_from_client, m_out, m_out_done);
	start();
}

void FeedPeer::start()
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
		std::abort();
	m_client = fds[0];
	m_peer = fds[1];
	set_timeouts(m_client, 5000);
	fcntl(m_peer, F_SETFL, fcntl(m_peer, F_GETFL) | O_NONBLOCK);
	m_thread = std::thread([this] { run(); });
}

FeedPeer::~FeedPeer()
{
	if (!m_finished) {
		// A target that never gave the socket to a session.
		if (!m_installed)
			close(m_client);
		m_thread.join();
	}
	close(m_peer);
}

void FeedPeer::install(RTMPSession *r)
{
	r->sock_buf.socket = m_client;
	m_installed = true;
}

void FeedPeer::run()
{
	serve();
	// Whatever ended the exchange, the client reads the end of the stream
	// next rather than waiting for more.
	shutdown(m_peer, SHUT_WR);
}

// Writes while reading what the client sends, so that neither side can
// block the other however much each writes.
void FeedPeer::serve()
{
	size_t sent = 0;
	bool writing = true;
	uint8_t scratch[16384];
	for (;;) {
		if (writing && m_out_done && sent == m_out.size()) {
			shutdown(m_peer, SHUT_WR);
			writing = false;
		}
		bool want_out = writing && sent < m_out.size();
		pollfd p{m_peer, short(POLLIN | (want_out ? POLLOUT : 0)), 0};
		if (poll(&p, 1, 10000) <= 0)
			return; // the client is gone or stuck: its time-outs end it
		if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
			ssize_t n = recv(m_peer, scratch, sizeof(scratch), 0);
			if (n == 0)
				return;
			if (n < 0 && errno != EAGAIN && errno != EINTR)
				return;
			if (n > 0 && m_responder && !m_out_done) {
				m_from_client.insert(m_from_client.end(), scratch, scratch + n);
				m_responder(m_from_client, m_out, m_out_done);
			}
		}
		if (want_out && (p.revents & POLLOUT)) {
			ssize_t n = send(m_peer, m_out.data() + sent, m_out.size() - sent,
					 MSG_NOSIGNAL);
			if (n > 0)
				sent += size_t(n);
			else if (n < 0 && errno != EAGAIN && errno != EINTR)
				return;
		}
	}
}

void FeedPeer::finish(RTMPSession *r)
{
	if (m_finished)
		return;
	if (!m_installed)
		close(m_client);
	else if (RTMP_SocketOpen(r))
		RTMP_CloseSession(r);
	m_thread.join();
	m_finished = true;
}

} // namespace quarn::fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	quarn::fuzz::init_client();
	return 0;
}
