#include "tools/support/hevc_decoder.h"
#include "tools/support/decoder_context.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace quarn::support {
namespace {

// libavcodec reports some stream errors only in its log: a picture that
// refers to a picture the decoder never had ("Could not find ref with POC
// ...") still decodes, with a made-up reference. The log handler gives
// each decoder the error lines of its own codec context.
std::mutex log_mutex;
// Maps a codec context's address to the list that takes its lines. log_mutex guards both the map
// and the lists.
std::map<const void *, std::vector<std::string> *> log_sinks;

void log_handler(void *avcl, int level, const char *format, va_list args)
{
	if (level <= AV_LOG_ERROR) {
		std::lock_guard lock(log_mutex);
		auto it = log_sinks.find(avcl);
		if (it != log_sinks.end()) {
			char line[1024];
			va_list copy;
			// The default callback below still has to read args, and a va_list cannot be used
			// twice, so the formatting works on a copy.
			va_copy(copy, args);
			vsnprintf(line, sizeof(line), format, copy);
			va_end(copy);
			it->second->push_back(line);
		}
	}
	// Passes the message on for normal logging, after the lock has been released.
	av_log_default_callback(avcl, level, format, args);
}

// Sets or, with a null sink, removes the entry for a context. The callback is global to libavutil,
// so it is installed once and stays in place for all decoders.
void listen_to_log(const void *context, std::vector<std::string> *sink)
{
	static std::once_flag installed;
	std::call_once(installed, [] { av_log_set_callback(log_handler); });
	std::lock_guard lock(log_mutex);
	if (sink)
		log_sinks[context] = sink;
	else
		log_sinks.erase(context);
}

} // namespace

struct HevcDecoder::Context : DecoderContext {};

HevcDecoder::HevcDecoder(const std::vector<uint8_t> &extradata, bool keep_frames)
    : m_ctx(std::make_unique<Context>()), m_keep_frames(keep_frames)
{
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
	if (!codec)
		throw std::runtime_error("libavcodec has no HEVC decoder");
	if (!m_ctx->allocate(codec))
		throw std::runtime_error("HevcDecoder: out of memory");
	// One thread: pictures come out without frame-threading delay, and
	// the same input always gives the same counts.
	m_ctx->codec->thread_count = 1;
	// Damage is an error, not something to conceal: a picture cut short
	// otherwise decodes as if whole.
	m_ctx->codec->err_recognition = AV_EF_EXPLODE | AV_EF_BUFFER | AV_EF_BITSTREAM;
	if (!extradata.empty() && !m_ctx->set_extradata(extradata))
		throw std::runtime_error("HevcDecoder: out of memory");
	int rc = avcodec_open2(m_ctx->codec, codec, nullptr);
	if (rc < 0) {
		// Bad extra data is an error of the stream under test, not of
		// the helper: open again without it and count the error.
		record_error("extradata refused", rc);
		av_freep(&m_ctx->codec->extradata);
		m_ctx->codec->extradata_size = 0;
		avcodec_free_context(&m_ctx->codec);
		m_ctx->codec = avcodec_alloc_context3(codec);
		if (!m_ctx->codec)
			throw std::runtime_error("HevcDecoder: out of memory");
		m_ctx->codec->thread_count = 1;
		m_ctx->codec->err_recognition = AV_EF_EXPLODE | AV_EF_BUFFER | AV_EF_BITSTREAM;
		if (avcodec_open2(m_ctx->codec, codec, nullptr) < 0)
			throw std::runtime_error("HevcDecoder: cannot open the decoder");
	}
	listen_to_log(m_ctx->codec, &m_log_lines);
}

// Unregisters first: m_log_lines is destroyed before m_ctx, and a line logged while the codec
// closes would otherwise go into a dead vector.
HevcDecoder::~HevcDecoder()
{
	if (m_ctx->codec)
		listen_to_log(m_ctx->codec, nullptr);
}

void HevcDecoder::collect_log_errors()
{
	std::vector<std::string> lines;
	{
		// Swaps the lines out under the lock, so the handler waits only briefly and the loop works
		// on a private list.
		std::lock_guard lock(log_mutex);
		lines.swap(m_log_lines);
	}
	for (std::string &line : lines) {
		while (!line.empty() && line.back() == '\n')
			line.pop_back();
		++m_errors;
		m_last_error = "decoder log: " + line;
		m_log_errors.push_back(std::move(line));
	}
}

void HevcDecoder::record_error(const std::string &what, int code)
{
	char text[AV_ERROR_MAX_STRING_SIZE] = {};
	av_strerror(code, text, sizeof(text));
	++m_errors;
	m_last_error = what + ": " + text;
}

bool HevcDecoder::decode(const uint8_t *data, size_t size, int64_t pts, int64_t dts)
{
	if (m_flushed)
		throw std::logic_error("HevcDecoder: decode after flush");
	// Success is judged by whether the count grew, which also catches errors that show up only in
	// a frame's flags or in the log. With delayed output, such an error may belong to an earlier
	// packet.
	const int errors_before = m_errors;
	AVPacket *pkt = m_ctx->packet;
	// The packet gets its own padded buffer, so the caller's data need not outlive the call or
	// have padding.
	if (av_new_packet(pkt, static_cast<int>(size)) < 0)
		throw std::runtime_error("HevcDecoder: out of memory");
	std::memcpy(pkt->data, data, size);
	pkt->pts = pts;
	pkt->dts = dts;
	int rc = avcodec_send_packet(m_ctx->codec, pkt);
	av_packet_unref(pkt);
	if (rc < 0 && rc != AVERROR(EAGAIN))
		record_error("packet refused", rc);
	receive();
	collect_log_errors();
	return m_errors == errors_before;
}

void HevcDecoder::flush()
{
	if (m_flushed)
		return;
	m_flushed = true;
	// A null packet tells the decoder that the input has ended, so that it releases the pictures
	// it still holds back.
	avcodec_send_packet(m_ctx->codec, nullptr);
	receive();
	collect_log_errors();
}

void HevcDecoder::receive()
{
	AVFrame *f = m_ctx->frame;
	for (;;) {
		int rc = avcodec_receive_frame(m_ctx->codec, f);
		if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
			return;
		if (rc < 0) {
			record_error("decode", rc);
			return;
		}
		++m_frames_decoded;
		if (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT)) {
			++m_errors;
			m_last_error = "frame decoded with errors";
		}
		if (m_watcher)
			m_watcher(f->data[0], f->linesize[0], f->width, f->height,
				  f->best_effort_timestamp);
		if (m_keep_frames) {
			if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
				++m_errors;
				m_last_error = "not 8-bit 4:2:0";
			} else {
				YuvFrame out = YuvFrame::blank(f->width, f->height);
				out.pts = f->best_effort_timestamp;
				auto copy = [](std::vector<uint8_t> &dst, const uint8_t *src,
					       int stride, int w, int h) {
					for (int row = 0; row < h; ++row)
						std::memcpy(
							dst.data() + static_cast<size_t>(row) * w,
							src + static_cast<ptrdiff_t>(row) * stride,
							static_cast<size_t>(w));
				};
				copy(out.y, f->data[0], f->linesize[0], out.width, out.height);
				copy(out.u, f->data[1], f->linesize[1], out.chroma_width(),
				     out.chroma_height());
				copy(out.v, f->data[2], f->linesize[2], out.chroma_width(),
				     out.chroma_height());
				m_frames.push_back(std::move(out));
			}
		}
		av_frame_unref(f);
	}
}

} // namespace quarn::support
