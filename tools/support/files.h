// Whole-file reads and writes for configs, logs, recordings and fixtures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn::support {

// Throws std::runtime_error when the file cannot be written.
void write_file(const std::filesystem::path &path, const std::string &text);
void write_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);

// Empty when the file does not exist or cannot be read.
std::string read_text_file(const std::filesystem::path &path);
std::vector<uint8_t> read_binary_file(const std::filesystem::path &path);

} // namespace quarn::support
