/*
 * Reads and writes a recorded HEVC stream as three files: the parameter sets, the packets' bytes
 * back to back, and a text index with each packet's size, times and flags. Loading walks the index
 * and cuts the next bytes off the packet file for each packet line, so the order of those lines
 * alone decides which bytes a packet gets. Saving writes the same layout; loading throws when
 * index and bytes disagree.
 */
#include "tests/support/hevc_fixture.h"

#include "tools/support/files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef QUARN_SUPPORT_DATA_DIR
#error "QUARN_SUPPORT_DATA_DIR must name tests/data"
#endif

namespace quarn::support {

std::filesystem::path HevcFixture::default_dir()
{
	// An empty variable counts as unset and falls back to the directory compiled in.
	const char *source = std::getenv("QUARN_SOURCE_DIR");
	if (source && *source)
		return std::filesystem::path(source) / "tests/data/hevc_320x240";
	return std::filesystem::path(QUARN_SUPPORT_DATA_DIR) / "hevc_320x240";
}

HevcFixture HevcFixture::load(const std::filesystem::path &dir)
{
	HevcFixture f;
	f.extradata = read_binary_file(dir / "extradata.bin");
	const std::vector<uint8_t> bytes = read_binary_file(dir / "packets.bin");
	std::ifstream index(dir / "packets.txt");
	if (f.extradata.empty() || bytes.empty() || !index)
		throw std::runtime_error("HEVC fixture missing in " + dir.string());

	size_t offset = 0;
	std::string line;
	int line_no = 0;
	while (std::getline(index, line)) {
		// Skipped lines are counted too, so the number in an error matches the file.
		++line_no;
		if (line.empty() || line[0] == '#')
			continue;
		std::istringstream in(line);
		std::string word;
		in >> word;
		bool ok = true;
		if (word == "size") {
			ok = static_cast<bool>(in >> f.width >> f.height);
		} else if (word == "fps") {
			char slash = 0;
			ok = (in >> f.fps_num >> slash >> f.fps_den) && slash == '/';
		} else if (word == "packet") {
			HevcPacket p;
			size_t size = 0;
			int key = 0;
			ok = static_cast<bool>(in >> size >> p.pts >> p.dts >> key >> p.priority >>
					       p.slice_type);
			// offset never passes bytes.size(), so this subtraction cannot wrap, while offset +
			// size could for a huge size. With 800 bytes and offset 500, a size of 300 fits and
			// 301 makes the line bad.
			if (ok && size <= bytes.size() - offset) {
				p.keyframe = key != 0;
				p.data.assign(bytes.begin() + static_cast<long>(offset),
					      bytes.begin() + static_cast<long>(offset + size));
				offset += size;
				f.packets.push_back(std::move(p));
			} else {
				ok = false;
			}
		} else {
			ok = false;
		}
		if (!ok)
			throw std::runtime_error("HEVC fixture: bad line " +
						 std::to_string(line_no) + " of " +
						 (dir / "packets.txt").string());
	}
	// Leftover bytes mean the index lacks packets. A missing size or fps line also ends here, as
	// those fields start at 0.
	if (offset != bytes.size() || f.packets.empty() || f.width <= 0 || f.height <= 0 ||
	    f.fps_num <= 0 || f.fps_den <= 0)
		throw std::runtime_error(
			"HEVC fixture: packets.txt does not describe packets.bin in " +
			dir.string());
	return f;
}

void HevcFixture::save(const std::filesystem::path &dir) const
{
	std::filesystem::create_directories(dir);
	write_file(dir / "extradata.bin", extradata);
	std::vector<uint8_t> bytes;
	std::ostringstream index;
	index << "# HEVC test stream: Annex-B packets in packets.bin, in decode order.\n"
	      << "# packet <size> <pts> <dts> <keyframe> <priority> <slice type>; times in "
		 "frames.\n"
	      << "size " << width << " " << height << "\n"
	      << "fps " << fps_num << "/" << fps_den << "\n";
	// Bytes and index lines must grow in the same order: load() finds a packet only by summing the
	// sizes before it.
	for (const HevcPacket &p : packets) {
		bytes.insert(bytes.end(), p.data.begin(), p.data.end());
		index << "packet " << p.data.size() << " " << p.pts << " " << p.dts << " "
		      << (p.keyframe ? 1 : 0) << " " << p.priority << " " << p.slice_type << "\n";
	}
	write_file(dir / "packets.bin", bytes);
	write_file(dir / "packets.txt", index.str());
}

} // namespace quarn::support
