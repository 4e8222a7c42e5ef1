/*
 * Reads and writes whole files in binary mode, so no line ending is translated. Both write_file
 * overloads go through write_bytes, which replaces the old content. The readers return an empty
 * result on failure, so a caller cannot tell a missing file from an empty one.
 */
#include "tools/support/files.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quarn::support {

namespace {

void write_bytes(const std::filesystem::path &path, const char *data, size_t size)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(data, static_cast<std::streamsize>(size));
	// One check covers all steps, because a failed open or write leaves the stream in a failed
	// state. Flushing first brings out errors still hidden by buffering.
	if (!out.flush())
		throw std::runtime_error("cannot write " + path.string());
}

} // namespace

void write_file(const std::filesystem::path &path, const std::string &text)
{
	write_bytes(path, text.data(), text.size());
}

void write_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes)
{
	write_bytes(path, reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

std::string read_text_file(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return {};
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> read_binary_file(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return {};
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
				    std::istreambuf_iterator<char>());
}

} // namespace quarn::support
