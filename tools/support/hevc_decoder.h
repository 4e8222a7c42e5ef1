// libavcodec's HEVC decoder for checking what encoders made and what reached
// the server: feed the extra data and the packets, count decoded frames and
// errors, and look at the pictures.
#pragma once

#include "tools/support/yuv_frame.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quarn::support {

class HevcDecoder {
public:
	// `extradata`: Annex-B VPS/SPS/PPS (or an hvcC record); may be empty
	// when the parameter sets come in-band. With `keep_frames` false the
	// pictures are counted but not kept. Throws when there is no decoder.
	explicit HevcDecoder(const std::vector<uint8_t> &extradata = {}, bool keep_frames = true);
	~HevcDecoder();

	HevcDecoder(const HevcDecoder &) = delete;
	HevcDecoder &operator=(const HevcDecoder &) = delete;

	// One packet (an access unit). False when the decoder refused it or
	// an error came out with a frame; decoding may go on after either.
	bool decode(const uint8_t *data, size_t size, int64_t pts = 0, int64_t dts = 0);
	bool decode(const std::vector<uint8_t> &packet, int64_t pts = 0, int64_t dts = 0)
	{
		return decode(packet.data(), packet.size(), pts, dts);
	}
	// Drains the delayed pictures; call once after the last packet.
	void flush();

	int frames_decoded() const { return m_frames_decoded; }
	// Refused packets, decode errors, frames decoded with errors, and the
	// error lines libavcodec logged for this decoder (such as a picture
	// referring to one the stream lacks, which still decodes).
	int errors() const { return m_errors; }
	const std::vector<std::string> &log_errors() const { return m_log_errors; }
	const std::string &last_error() const { return m_last_error; }
	// Decoded pictures in output (presentation) order, with their pts.
	const std::vector<YuvFrame> &frames() const { return m_frames; }

	// Called with the luma plane of every picture as it comes out, in
	// presentation order, whether or not the pictures are kept.
	using LumaWatcher = std::function<void(const uint8_t *y, int linesize, int width,
					       int height, int64_t pts)>;
	void watch_luma(LumaWatcher watcher) { m_watcher = std::move(watcher); }

private:
	void receive();
	void record_error(const std::string &what, int code);
	void collect_log_errors();

	struct Context;
	std::unique_ptr<Context> m_ctx;
	bool m_keep_frames;
	bool m_flushed = false;
	int m_frames_decoded = 0;
	int m_errors = 0;
	std::string m_last_error;
	std::vector<std::string> m_log_lines; // filled by the log handler, under its lock
	std::vector<std::string> m_log_errors;
	std::vector<YuvFrame> m_frames;
	LumaWatcher m_watcher;
};

} // namespace quarn::support
