/*
 * Encodes generated pictures to HEVC and a 440 Hz tone to AAC, wraps the packets as FLV tags and
 * writes them to one file. The video encoder runs to its end before the audio encoder starts, and
 * both add to one TagList. The list reads each tag's time back from its bytes, so sorting it
 * interleaves the two streams. The file header and the metadata tag are built by hand and go in
 * front of the sorted tags.
 */
#include "tests/support/test_flv.h"

#include "flv_enhanced_video.h"
#include "flv_mux.h"
#include "hevc_decoder_config.h"
#include "host/test_pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}
#include <util/bmem.h>
#include <x265.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace quarn::test {

namespace {

using Bytes = std::vector<uint8_t>;

struct Tag {
	uint32_t time = 0;
	int order = 0; // keeps tags of the same time in the order they were made
	Bytes bytes;
};

// Takes over a buffer from the muxer: the bytes are copied and the buffer is freed, so built must
// not be used afterwards. A null buffer gives an empty result, which TagList::add turns into an
// exception.
Bytes take_tag(uint8_t *built, size_t size)
{
	Bytes out;
	if (built) {
		out.assign(built, built + size);
		bfree(built);
	}
	return out;
}

// Copies the payloads out because they belong to the encoder, which reuses that memory in later
// calls.
Bytes concat(const x265_nal *nals, uint32_t count)
{
	Bytes out;
	for (uint32_t i = 0; i < count; i++)
		out.insert(out.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
	return out;
}

class TagList {
public:
	void add(Bytes bytes)
	{
		// An FLV tag header takes 11 bytes, so anything shorter has no complete timestamp to read.
		if (bytes.size() < 11)
			throw std::runtime_error("the FLV muxer made no tag");
		Tag tag;
		// FLV stores the low 24 bits of the time first and the top 8 bits after them. Bytes 4 to 7
		// of 00 01 F4 01 give 0x010001F4, not 0x0001F401.
		tag.time = (uint32_t(bytes[4]) << 16) | (uint32_t(bytes[5]) << 8) | bytes[6] |
			   (uint32_t(bytes[7]) << 24);
		tag.order = m_next++;
		tag.bytes = std::move(bytes);
		m_tags.push_back(std::move(tag));
	}
	std::vector<Tag> sorted()
	{
		// Sorts the list in place and returns a copy. Video is added first, so at equal times a
		// video tag precedes an audio tag, and each stream's header stays ahead of its own first
		// packet.
		std::stable_sort(m_tags.begin(), m_tags.end(), [](const Tag &a, const Tag &b) {
			return a.time != b.time ? a.time < b.time : a.order < b.order;
		});
		return m_tags;
	}

private:
	std::vector<Tag> m_tags;
	int m_next = 0;
};

// Turns encoded video into tags in the chosen packaging. Call header() first, then frame() in
// decode order, then end(), since end() relies on the offset that the first frame sets.
class VideoTags {
public:
	VideoTags(bool enhanced, int fps) : m_enhanced(enhanced), m_fps(fps) {}

	void header(const Bytes &extradata, TagList &tags)
	{
		encoder_packet p = packet(extradata.data(), extradata.size(), 0, 0, true);
		// The FLV codec id 12 packaging takes the encoder's Annex-B parameter sets as they are;
		// the enhanced one needs a configuration record built from them.
		if (!m_enhanced) {
			tags.add(mux(p, true));
			return;
		}
		uint8_t *record = nullptr;
		size_t record_size = 0;
		if (const char *why = hevc_build_decoder_config(extradata.data(), extradata.size(),
							       &record, &record_size))
			throw std::runtime_error(std::string("no decoder configuration record: ") + why);
		p.data = record;
		p.size = record_size;
		tags.add(mux(p, true));
		// The packet only points at the record, so it can be freed only after mux() has copied its
		// result.
		bfree(record);
	}

	void frame(const Bytes &data, int64_t pts, int64_t dts, bool keyframe, TagList &tags)
	{
		if (!m_have_offset) {
			// The first decode time becomes tag time 0.
			m_offset_ms = (int32_t)(dts * 1000 / m_fps);
			m_have_offset = true;
		}
		encoder_packet p = packet(data.data(), data.size(), pts, dts, keyframe);
		tags.add(mux(p, false));
	}

	void end(int64_t last_dts, TagList &tags)
	{
		if (!m_enhanced)
			return;
		// The end tag carries the last frame's decode time on the shifted scale: at 30 fps with an
		// offset of -66, a last dts of 298 gives 9933 + 66 = 9999 ms. It is added after that
		// frame, so a tie in time keeps it behind.
		uint8_t *built = nullptr;
		size_t size = 0;
		flv_mux_enhanced_sequence_end((uint32_t)(last_dts * 1000 / m_fps - m_offset_ms),
					      &built, &size);
		tags.add(take_tag(built, size));
	}

private:
	// The packet borrows data, which must outlive its use. The timebase of 1/fps makes pts and dts
	// plain frame numbers.
	encoder_packet packet(const uint8_t *data, size_t size, int64_t pts, int64_t dts,
			      bool keyframe) const
	{
		encoder_packet p;
		std::memset(&p, 0, sizeof(p));
		p.data = const_cast<uint8_t *>(data);
		p.size = size;
		p.pts = pts;
		p.dts = dts;
		p.timebase_num = 1;
		p.timebase_den = m_fps;
		p.type = OBS_ENCODER_VIDEO;
		p.keyframe = keyframe;
		return p;
	}

	Bytes mux(const encoder_packet &p, bool is_header) const
	{
		uint8_t *built = nullptr;
		size_t size = 0;
		// Headers are built with pts and dts 0, so they get no offset and stay at time 0.
		if (m_enhanced)
			flv_mux_enhanced_video(&p, is_header ? 0 : m_offset_ms, &built, &size,
					       is_header);
		else
			flv_mux_packet(&p, is_header ? 0 : m_offset_ms, &built, &size, is_header);
		return take_tag(built, size);
	}

	bool m_enhanced;
	int m_fps;
	bool m_have_offset = false;
	int32_t m_offset_ms = 0;
};

// Film grain over the pattern, different in every picture, so that the
// encoder needs the bitrate it was given (the bare pattern compresses far
// below it).
void add_grain(host::I420Picture &pic, uint32_t &state)
{
	for (uint8_t &y : pic.y) {
		// The state runs on from one picture to the next through the reference. Bits 24 to 28 give
		// 0 to 31, so the noise is -16 to 15, and the clamp keeps luma in the video range: 230
		// with a draw of 31 becomes 245, then 235.
		state = state * 1664525u + 1013904223u;
		int value = (int)y + (int)((state >> 24) & 31) - 16;
		y = (uint8_t)std::clamp(value, 16, 235);
	}
}

void encode_video(const TestFlvOptions &o, TagList &tags)
{
	uint32_t noise = 12345;
	x265_param *param = x265_param_alloc();
	x265_param_default_preset(param, "ultrafast", nullptr);
	param->sourceWidth = o.width;
	param->sourceHeight = o.height;
	param->fpsNum = (uint32_t)o.fps;
	param->fpsDenom = 1;
	param->internalCsp = X265_CSP_I420;
	// An equal minimum and maximum, with scene cuts off, puts keyframes at a fixed distance.
	param->keyframeMax = o.keyframe_interval;
	param->keyframeMin = o.keyframe_interval;
	param->scenecutThreshold = 0;
	param->bOpenGOP = 0;
	param->bframes = 2;
	// Parameter sets are not repeated at keyframes, so the header tag is what carries them to a
	// reader.
	param->bRepeatHeaders = 0;
	param->bAnnexB = 1;
	param->rc.rateControlMode = X265_RC_ABR;
	param->rc.bitrate = o.video_kbps;
	// The peak rate equals the average, and the buffer holds one second at that rate.
	param->rc.vbvMaxBitrate = o.video_kbps;
	param->rc.vbvBufferSize = o.video_kbps;
	param->logLevel = X265_LOG_ERROR;
	x265_encoder *enc = x265_encoder_open(param);
	if (!enc) {
		x265_param_free(param);
		throw std::runtime_error("x265_encoder_open failed");
	}

	VideoTags video(o.enhanced, o.fps);
	x265_nal *nals = nullptr;
	uint32_t count = 0;
	// The headers must become the first video tag, before a frame is encoded.
	x265_encoder_headers(enc, &nals, &count);
	video.header(concat(nals, count), tags);

	x265_picture *in = x265_picture_alloc();
	x265_picture out;
	x265_picture_init(param, in);
	x265_picture_init(param, &out);
	int64_t last_dts = 0;
	// Uses whatever the latest encode call left in nals, count and out, so it must run before the
	// next call.
	auto add = [&] {
		bool key = IS_X265_TYPE_I(out.sliceType);
		video.frame(concat(nals, count), out.pts, out.dts, key, tags);
		last_dts = out.dts;
	};
	const int frames = (int)std::lround(o.seconds * o.fps);
	for (int i = 0; i < frames; i++) {
		host::I420Picture pic = host::render_test_pattern((uint64_t)i, (uint32_t)o.width,
								 (uint32_t)o.height, true);
		add_grain(pic, noise);
		in->planes[0] = pic.y.data();
		in->planes[1] = pic.u.data();
		in->planes[2] = pic.v.data();
		in->stride[0] = o.width;
		in->stride[1] = in->stride[2] = o.width / 2;
		in->pts = i;
		if (x265_encoder_encode(enc, &nals, &count, in, &out) < 0)
			throw std::runtime_error("x265_encoder_encode failed");
		// The encoder holds pictures back for lookahead and reordering, so early calls can return
		// no output.
		if (count)
			add();
	}
	// A null picture flushes the delayed frames; without this loop the end of the video would be
	// lost.
	while (x265_encoder_encode(enc, &nals, &count, nullptr, &out) > 0)
		add();
	video.end(last_dts, tags);
	x265_picture_free(in);
	x265_encoder_close(enc);
	x265_param_free(param);
}

void encode_audio(const TestFlvOptions &o, TagList &tags)
{
	av_log_set_level(AV_LOG_ERROR);
	const AVCodec *codec = avcodec_find_encoder_by_name("aac");
	AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
	if (!ctx)
		throw std::runtime_error("no AAC encoder");
	ctx->sample_rate = 48000;
	ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
	ctx->bit_rate = 128000;
	// Puts the AAC configuration in extradata, which the sequence header below is made from. It
	// has to be set before the codec is opened.
	ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
	av_channel_layout_default(&ctx->ch_layout, 2);
	if (avcodec_open2(ctx, codec, nullptr) < 0) {
		avcodec_free_context(&ctx);
		throw std::runtime_error("the AAC encoder did not open");
	}

	// Audio times count samples, as the timebase is 1/sample_rate: a pts of 48000 is one second.
	auto audio_packet = [&](const uint8_t *data, size_t size, int64_t pts, bool header) {
		encoder_packet p;
		std::memset(&p, 0, sizeof(p));
		p.data = const_cast<uint8_t *>(data);
		p.size = size;
		p.pts = p.dts = pts;
		p.timebase_num = 1;
		p.timebase_den = ctx->sample_rate;
		p.type = OBS_ENCODER_AUDIO;
		uint8_t *built = nullptr;
		size_t built_size = 0;
		flv_mux_packet(&p, 0, &built, &built_size, header);
		tags.add(take_tag(built, built_size));
	};
	audio_packet(ctx->extradata, (size_t)ctx->extradata_size, 0, true);

	AVFrame *frame = av_frame_alloc();
	AVPacket *pkt = av_packet_alloc();
	frame->nb_samples = ctx->frame_size;
	frame->format = ctx->sample_fmt;
	av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
	av_frame_get_buffer(frame, 0);
	const int64_t total = (int64_t)(o.seconds * ctx->sample_rate);
	auto drain = [&] {
		while (avcodec_receive_packet(ctx, pkt) == 0) {
			// The encoder's priming packet has a negative pts. It is moved to 0 and can share that
			// time with the next packet; the insertion order keeps them apart.
			audio_packet(pkt->data, (size_t)pkt->size, pkt->pts < 0 ? 0 : pkt->pts, false);
			av_packet_unref(pkt);
		}
	};
	// Only whole frames are sent, so the tone may run slightly past the requested length: 480000
	// samples in frames of 1024 take 469 frames, or 480256 samples.
	for (int64_t at = 0; at < total; at += ctx->frame_size) {
		// The encoder may still hold a reference to the previous samples, so the buffer must be
		// made writable before it is refilled.
		av_frame_make_writable(frame);
		for (int c = 0; c < 2; c++) {
			float *samples = reinterpret_cast<float *>(frame->data[c]);
			// The phase comes from the absolute sample number at + i, so the tone has no jump
			// between frames.
			for (int i = 0; i < ctx->frame_size; i++)
				samples[i] = 0.2f * (float)std::sin(2 * M_PI * 440.0 * (double)(at + i) /
								   ctx->sample_rate);
		}
		frame->pts = at;
		avcodec_send_frame(ctx, frame);
		drain();
	}
	avcodec_send_frame(ctx, nullptr);
	drain();
	av_packet_free(&pkt);
	av_frame_free(&frame);
	avcodec_free_context(&ctx);
}

// Writes the low bytes of value, highest first: 0x012345 in 3 bytes becomes 01 23 45.
void put_be(Bytes &out, uint64_t value, int bytes)
{
	for (int i = bytes - 1; i >= 0; i--)
		out.push_back((uint8_t)(value >> (8 * i)));
}

// Writes a length and the text without a type marker, the form AMF0 uses for property names. A
// string value needs the 0x02 marker pushed before it.
void amf_string(Bytes &out, const std::string &text)
{
	put_be(out, text.size(), 2);
	out.insert(out.end(), text.begin(), text.end());
}

void amf_number_property(Bytes &out, const std::string &name, double value)
{
	amf_string(out, name);
	out.push_back(0x00);
	uint64_t bits;
	std::memcpy(&bits, &value, sizeof(bits));
	put_be(out, bits, 8);
}

// onMetaData as a file written by a muxer starts with it.
Bytes metadata_tag(const TestFlvOptions &o)
{
	Bytes body;
	body.push_back(0x02);
	amf_string(body, "onMetaData");
	body.push_back(0x08);
	// The count must match the properties written below: five for video and three more with audio.
	put_be(body, o.audio ? 8 : 5, 4);
	amf_number_property(body, "duration", o.seconds);
	amf_number_property(body, "width", o.width);
	amf_number_property(body, "height", o.height);
	amf_number_property(body, "framerate", o.fps);
	amf_number_property(body, "videocodecid", o.enhanced ? FLV_FOURCC_HVC1 : 12);
	if (o.audio) {
		amf_number_property(body, "audiocodecid", 10);
		amf_number_property(body, "audiosamplerate", 48000);
		amf_number_property(body, "audiochannels", 2);
	}
	put_be(body, 9, 3); // the object end marker: empty name, 0x09

	Bytes tag;
	tag.push_back(18);
	// The size covers the body alone; the zeros after it are the 4 time bytes and the 3 stream id
	// bytes.
	put_be(tag, body.size(), 3);
	put_be(tag, 0, 4);
	put_be(tag, 0, 3);
	tag.insert(tag.end(), body.begin(), body.end());
	// The trailing size counts the 11 header bytes and the body, but not its own 4 bytes.
	put_be(tag, body.size() + 11, 4);
	return tag;
}

} // namespace

void write_test_flv(const std::filesystem::path &path, const TestFlvOptions &options)
{
	TagList tags;
	encode_video(options, tags);
	if (options.audio)
		encode_audio(options, tags);

	// Flag 0x04 announces audio and 0x01 video. The 9 is the header's length, and the last four
	// zeros are the size of the tag before the first one, which does not exist.
	Bytes out = {'F', 'L', 'V', 1, (uint8_t)(options.audio ? 0x05 : 0x01), 0, 0, 0, 9, 0, 0, 0, 0};
	Bytes meta = metadata_tag(options);
	out.insert(out.end(), meta.begin(), meta.end());
	for (const Tag &tag : tags.sorted())
		out.insert(out.end(), tag.bytes.begin(), tag.bytes.end());
	std::ofstream file(path, std::ios::binary | std::ios::trunc);
	file.write(reinterpret_cast<const char *>(out.data()), (std::streamsize)out.size());
	if (!file)
		throw std::runtime_error("cannot write " + path.string());
}

} // namespace quarn::test
