/*
 * Creates a uniquely named directory and removes it with its contents at destruction. An empty
 * m_path marks an object that owns nothing, as after a move, so each directory has one owner.
 */
#include "tools/support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quarn::support {

TempDir::TempDir(const std::string &prefix)
{
	const char *base = std::getenv("TMPDIR");
	std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
	// mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer,
	// which then holds the real name.
	std::vector<char> buf(templ.begin(), templ.end());
	buf.push_back('\0');
	if (!::mkdtemp(buf.data()))
		throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
	m_path = buf.data();
	// Any value keeps the directory, even an empty one.
	m_keep = std::getenv("QUARN_KEEP_TEMP") != nullptr;
}

TempDir::~TempDir()
{
	remove();
}

TempDir::TempDir(TempDir &&other) noexcept : m_path(std::move(other.m_path)), m_keep(other.m_keep)
{
	other.m_path.clear();
}

TempDir &TempDir::operator=(TempDir &&other) noexcept
{
	if (this != &other) {
		// The directory held so far goes first; otherwise its path would be lost.
		remove();
		m_path = std::move(other.m_path);
		m_keep = other.m_keep;
		other.m_path.clear();
	}
	return *this;
}

void TempDir::make_world_writable() const
{
	std::filesystem::permissions(m_path, std::filesystem::perms::all);
}

void TempDir::remove() noexcept
{
	if (m_path.empty() || m_keep)
		return;
	// The error code form does not report failures by throwing, which matters in a noexcept
	// function.
	std::error_code ec;
	std::filesystem::remove_all(m_path, ec);
	m_path.clear();
}

} // namespace quarn::support
