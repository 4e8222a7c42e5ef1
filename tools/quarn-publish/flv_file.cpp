/*
 * Loads a whole FLV file into memory and cuts it into tags, each kept with its header and trailer.
 * The offset in the file header leads to the first tag, and each tag's own body size leads to the
 * next. When a later tag turns out bad, `file` still holds the tags read before it.
 */
#include "flv_file.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace quarn::publish {

namespace {

uint32_t be24(const uint8_t *p)
{
	return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

uint32_t be32(const uint8_t *p)
{
	return (uint32_t(p[0]) << 24) | be24(p + 1);
}

constexpr size_t kTagHeader = 11;
constexpr size_t kTagTrailer = 4;

} // namespace

bool read_flv_file(const std::string &path, FlvFile &file, std::string &error)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		error = "cannot open " + path;
		return false;
	}
	std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
				  std::istreambuf_iterator<char>());
	if (data.size() < 9 || data[0] != 'F' || data[1] != 'L' || data[2] != 'V') {
		error = path + " is not an FLV file";
		return false;
	}
	size_t pos = be32(&data[5]);
	if (pos < 9 || pos + 4 > data.size()) {
		error = path + ": bad FLV header";
		return false;
	}
	pos += 4; // the first previous-tag size
	bool seen_video = false;
	while (pos < data.size()) {
		if (data.size() - pos < kTagHeader) {
			error = path + ": cut off inside a tag header at byte " + std::to_string(pos);
			return false;
		}
		const uint8_t *h = &data[pos];
		uint32_t size = be24(h + 1);
		size_t whole = kTagHeader + size + kTagTrailer;
		if (data.size() - pos < whole) {
			error = path + ": the tag at byte " + std::to_string(pos) + " is cut off";
			return false;
		}
		FlvFileTag tag;
		tag.type = h[0] & 0x1F;
		// The low 24 bits come first and the top byte follows them: bytes 00 00 01 01 give
		// 0x01000001, or 16777217 ms.
		tag.timestamp = be24(h + 4) | (uint32_t(h[7]) << 24);
		tag.bytes.assign(h, h + whole);
		// Without a body, the byte after the tag header would belong to the trailer, so empty
		// video tags don't decide this.
		if (tag.type == 9 && size > 0 && !seen_video) {
			seen_video = true;
			file.enhanced_video = (h[kTagHeader] & 0x80) != 0;
		}
		file.media_bytes += size;
		file.tags.push_back(std::move(tag));
		pos += whole;
	}
	if (file.tags.empty()) {
		error = path + " holds no tags";
		return false;
	}
	return true;
}

} // namespace quarn::publish
