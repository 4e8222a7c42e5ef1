/* A connection's link settings from the stream's own. */
#include "link_settings.h"

#include <string.h>

#include "net_if.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"

#define FLASH_VERSION "FMLE/3.0 (compatible; FMSc/1.0)"

/* A text view of one of the record's texts; empty when the text is. */
static AmfString view_of(const struct dstr *text)
{
	AmfString view = {NULL, 0};
	if (!dstr_is_empty(text)) {
		view.val = text->array;
		view.len = (int32_t)text->len;
	}
	return view;
}

bool apply_link_settings(struct rtmp_stream_output *stream, RTMPSession *session, const char *url)
{
	if (!RTMP_ApplyURL(session, url))
		return false;
	RTMP_SetPublishMode(session);

	dstr_copy(&stream->flash_version, FLASH_VERSION);
	session->link.pub_user = view_of(&stream->user_name);
	session->link.pub_passwd = view_of(&stream->password);
	session->link.flash_ver = view_of(&stream->flash_version);
	session->link.swf_url = session->link.tc_url;

	if (!dstr_is_empty(&stream->bind_ip) && strcmp(stream->bind_ip.array, "default") != 0) {
		int length = 0;
		if (parse_bind_address(&session->bind_addr, &length, stream->bind_ip.array)) {
			session->bind_addr_len = length;
			stream_info(stream, "Binding to IPv%d",
				    length == (int)sizeof(struct sockaddr_in6) ? 6 : 4);
		} else {
			/* An address that does not parse binds nothing. */
			memset(&session->bind_addr, 0, sizeof(session->bind_addr));
			session->bind_addr_len = 0;
		}
	} else {
		memset(&session->bind_addr, 0, sizeof(session->bind_addr));
		session->bind_addr_len = 0;
	}

	session->out_chunk_size = 4096;
	session->send_chunk_size_info = true;
	/* Every message leaves whole in one write, so Nagle's rule has no
	 * small segments left to merge: it would only hold packets back for
	 * the server's delayed acknowledgements. */
	session->use_nagle = false;
	return true;
}
