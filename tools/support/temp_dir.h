// A private temporary directory that is removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace quarn::support {

class TempDir {
public:
	// Creates <TMPDIR or /tmp>/<prefix>-XXXXXX (mode 0700). When the
	// environment variable QUARN_KEEP_TEMP is set, the directory is kept
	// at destruction (for looking at logs and recordings by hand).
	explicit TempDir(const std::string &prefix = "quarn");
	~TempDir();

	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	TempDir(TempDir &&other) noexcept;
	TempDir &operator=(TempDir &&other) noexcept;

	const std::filesystem::path &path() const { return m_path; }
	std::filesystem::path operator/(const std::string &name) const { return m_path / name; }

	// Makes the directory world-writable (for servers that drop privileges).
	void make_world_writable() const;

private:
	void remove() noexcept;

	std::filesystem::path m_path;
	bool m_keep = false;
};

} // namespace quarn::support
