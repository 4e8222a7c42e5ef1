// A publishing client prepared the way the stream output prepares one.
#pragma once

#include <string>
#include <vector>

#include "tests/support/session_fixture.h"

namespace quarn::rtmp_test {

struct PublishingClient {
	std::string url; // the session's link points into it
	SessionPtr r;

	PublishingClient(std::string server_url, const std::vector<std::string> &names,
			 int timeout_s = 5)
	    : url(std::move(server_url)), r(make_session())
	{
		RTMP_ResetLink(r.get());
		if (!RTMP_ApplyURL(r.get(), url.c_str()))
			throw std::runtime_error("URL not accepted: " + url);
		RTMP_SetPublishMode(r.get());
		r->link.flash_ver = AMF_LITERAL("FMLE/3.0 (compatible; FMSc/1.0)");
		r->link.swf_url = r->link.tc_url;
		for (const auto &name : names)
			RTMP_AppendStream(r.get(), name.c_str());
		r->out_chunk_size = 4096;
		r->send_chunk_size_info = true;
		r->use_nagle = true;
		// The output's own connections wait without limit; tests must not.
		r->link.timeout = timeout_s;
	}
	RTMPSession *operator->() const { return r.get(); }
	RTMPSession *get() const { return r.get(); }
};

// The transaction id of a command (its second value).
inline double transaction_of(const WireMessage &m)
{
	auto v = m.values();
	return v.size() >= 2 ? v[1].number : -1;
}

// What the scripted server saw, for checks in the test's own thread.
struct Seen {
	std::vector<WireMessage> messages;
	std::vector<WireMessage> closing;

	const WireMessage *command(const std::string &name, int nth = 0) const
	{
		for (const auto &m : messages)
			if (m.command() == name && nth-- == 0)
				return &m;
		return nullptr;
	}
	std::vector<std::string> names() const
	{
		std::vector<std::string> out;
		for (const auto &m : messages)
			out.push_back(m.type == 0x14 ? m.command()
						     : "type " + std::to_string(m.type));
		return out;
	}
};

// Reads n messages and keeps them.
inline void read_into(ScriptedServer::Peer &peer, Seen &seen, int n)
{
	for (int i = 0; i < n; i++)
		seen.messages.push_back(peer.read_message());
}

} // namespace quarn::rtmp_test
