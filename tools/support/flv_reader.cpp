/*
 * Splits FLV bytes into a file header and tags, then decodes the leading bytes of video, audio and
 * script bodies on request. parse_flv records inconsistencies in the result and goes on where it
 * can, and it marks input that ends early as truncated. The header parsers work on one tag's
 * copied body and return nothing if it has the wrong type or is too short. Script bodies go to the
 * AMF0 reader.
 */
#include "tools/support/flv_reader.h"

#include "tools/support/files.h"

namespace quarn::support {

namespace {

uint32_t be24(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

uint32_t be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | be24(p + 1);
}

} // namespace

// The pointers refer into tags, so they last only as long as this FlvFile and its unchanged
// vector.
std::vector<const FlvTag *> FlvFile::of_type(uint8_t type) const
{
	std::vector<const FlvTag *> out;
	for (const auto &t : tags)
		if (t.type == type)
			out.push_back(&t);
	return out;
}

FlvFile parse_flv(const std::vector<uint8_t> &bytes)
{
	FlvFile f;
	const uint8_t *d = bytes.data();
	const size_t size = bytes.size();
	if (size < 9) {
		f.truncated = true;
		f.errors.push_back("shorter than the 9-byte file header");
		return f;
	}
	if (d[0] != 'F' || d[1] != 'L' || d[2] != 'V')
		f.errors.push_back("no FLV signature");
	f.header.version = d[3];
	f.header.has_audio = (d[4] & 0x04) != 0;
	f.header.has_video = (d[4] & 0x01) != 0;
	f.header.header_size = be32(d + 5);
	// Past this check the header size is at most size, so size - pos below cannot wrap around.
	if (f.header.header_size < 9 || f.header.header_size > size) {
		f.errors.push_back("bad header size " + std::to_string(f.header.header_size));
		return f;
	}

	size_t pos = f.header.header_size;
	if (size - pos < 4) {
		f.truncated = true;
		return f;
	}
	if (be32(d + pos) != 0)
		f.errors.push_back("first previous tag size is " + std::to_string(be32(d + pos)) +
				   ", not 0");
	pos += 4;

	while (pos < size) {
		if (size - pos < 11) {
			f.truncated = true;
			break;
		}
		FlvTag t;
		t.offset = pos;
		t.type = d[pos] & 0x1F;
		t.filtered = (d[pos] & 0x20) != 0;
		t.data_size = be24(d + pos + 1);
		// The extension byte follows the low 24 bits but is the highest: 00 00 10 then 01 gives
		// 0x01000010.
		t.timestamp = static_cast<uint32_t>(d[pos + 7]) << 24 | be24(d + pos + 4);
		t.stream_id = be24(d + pos + 8);
		// A tag with an incomplete body is dropped, whereas one that lacks only its trailer is
		// kept below with previous_tag_size 0.
		if (size - pos - 11 < t.data_size) {
			f.truncated = true;
			break;
		}
		t.body.assign(d + pos + 11, d + pos + 11 + t.data_size);
		pos += 11 + t.data_size;
		if (size - pos < 4) {
			f.truncated = true;
			f.tags.push_back(std::move(t));
			break;
		}
		t.previous_tag_size = be32(d + pos);
		pos += 4;
		// The trailer counts the 11-byte tag header too: a body of 20 bytes needs 31. A mismatch
		// is only noted, as the next position comes from data_size.
		if (t.previous_tag_size != 11 + t.data_size)
			f.errors.push_back("tag " + std::to_string(f.tags.size()) + " at " +
					   std::to_string(t.offset) + ": previous tag size " +
					   std::to_string(t.previous_tag_size) + ", expected " +
					   std::to_string(11 + t.data_size));
		f.tags.push_back(std::move(t));
	}
	return f;
}

FlvFile read_flv_file(const std::filesystem::path &path)
{
	return parse_flv(read_binary_file(path));
}

std::optional<FlvVideoHeader> parse_video_header(const FlvTag &tag)
{
	if (!tag.is_video() || tag.body.empty())
		return std::nullopt;
	FlvVideoHeader h;
	if (tag.body[0] & 0x80) {
		if (tag.body.size() < 5)
			return std::nullopt;
		h.enhanced = true;
		// The mask drops the enhanced flag: 0x91 gives frame type 1 and packet type 1.
		h.frame_type = (tag.body[0] >> 4) & 7;
		h.ex_packet_type = tag.body[0] & 0x0F;
		h.fourcc = be32(tag.body.data() + 1);
		h.payload_offset = 5;
		// Type 3 is also coded frames, only without a composition time, which then stays 0.
		h.packet_type = h.ex_packet_type == 3 ? 1 : h.ex_packet_type;
		if (h.ex_packet_type == 1) {
			if (tag.body.size() < 8)
				return std::nullopt;
			uint32_t ct = be24(tag.body.data() + 5);
			// Extends the sign from bit 23: 0xFFFFD8 becomes 0xFFFFFFD8, which is -40.
			h.composition_time =
				static_cast<int32_t>(ct & 0x800000 ? ct | 0xFF000000u : ct);
			h.payload_offset = 8;
		}
		return h;
	}
	h.frame_type = tag.body[0] >> 4;
	h.codec_id = tag.body[0] & 0x0F;
	h.payload_offset = 1;
	// Other codec ids have no further header here, so packet type and composition time stay 0 and
	// the payload starts at byte 1.
	if (h.codec_id == 7 || h.codec_id == 12) {
		if (tag.body.size() < 5)
			return std::nullopt;
		h.packet_type = tag.body[1];
		uint32_t ct = be24(tag.body.data() + 2);
		h.composition_time = static_cast<int32_t>(ct & 0x800000 ? ct | 0xFF000000u : ct);
		h.payload_offset = 5;
	}
	return h;
}

std::optional<FlvAudioHeader> parse_audio_header(const FlvTag &tag)
{
	if (!tag.is_audio() || tag.body.empty())
		return std::nullopt;
	FlvAudioHeader h;
	// For example, 0xAF splits into format 10, rate 3, size 1 and type 1.
	const uint8_t b = tag.body[0];
	h.sound_format = b >> 4;
	h.sound_rate = (b >> 2) & 3;
	h.sound_size = (b >> 1) & 1;
	h.sound_type = b & 1;
	h.payload_offset = 1;
	if (h.sound_format == 10) {
		if (tag.body.size() < 2)
			return std::nullopt;
		h.aac_packet_type = tag.body[1];
		h.payload_offset = 2;
	}
	return h;
}

std::optional<std::vector<AmfValue>> parse_script(const FlvTag &tag, std::string *error)
{
	if (!tag.is_script()) {
		if (error)
			*error = "not a script tag";
		return std::nullopt;
	}
	return read_amf0_all(tag.body.data(), tag.body.size(), error);
}

} // namespace quarn::support
