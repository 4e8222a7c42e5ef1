/*
 * Tests the command line against this machine and answers with the first problem found, or "" when
 * nothing is wrong. check_environment runs the checks in a fixed order and returns at the first
 * failure, so a later problem shows only once the earlier one is cured. The file checks try the
 * real operation instead of reading permission bits, and the folder for kept recordings is created
 * here and stays.
 */
#include "input_checks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quarn::stream {

std::vector<std::string> local_addresses()
{
	std::vector<std::string> out;
	struct ifaddrs *list = nullptr;
	if (getifaddrs(&list) != 0)
		return out;
	for (struct ifaddrs *it = list; it; it = it->ifa_next) {
		// An interface may be listed without an address, and ifa_addr is then null.
		if (!it->ifa_addr)
			continue;
		char text[INET6_ADDRSTRLEN] = {};
		const void *bytes = nullptr;
		if (it->ifa_addr->sa_family == AF_INET)
			bytes = &reinterpret_cast<sockaddr_in *>(it->ifa_addr)->sin_addr;
		else if (it->ifa_addr->sa_family == AF_INET6)
			bytes = &reinterpret_cast<sockaddr_in6 *>(it->ifa_addr)->sin6_addr;
		// Other families, such as link-layer entries, leave bytes null and are skipped. An address
		// that two interfaces share is listed once.
		if (bytes && inet_ntop(it->ifa_addr->sa_family, bytes, text, sizeof(text)) &&
		    std::find(out.begin(), out.end(), text) == out.end())
			out.emplace_back(text);
	}
	freeifaddrs(list);
	return out;
}

std::string check_bind_address(const std::string &address)
{
	if (address.empty() || address == "default")
		return "";
	unsigned char bytes[16];
	int family = inet_pton(AF_INET, address.c_str(), bytes) == 1    ? AF_INET
		     : inet_pton(AF_INET6, address.c_str(), bytes) == 1 ? AF_INET6
									: 0;
	if (!family)
		return "--bind '" + address + "' is not an IPv4 or IPv6 address";
	// Compared as parsed addresses, so that any spelling of one matches.
	for (const std::string &local : local_addresses()) {
		unsigned char other[16];
		// A local address of the other family fails to parse here, so only like is compared with
		// like. For example, "0:0:0:0:0:0:0:1" and "::1" both parse to the same 16 bytes.
		if (inet_pton(family, local.c_str(), other) == 1 &&
		    std::memcmp(bytes, other, family == AF_INET ? 4 : 16) == 0)
			return "";
	}
	std::string known;
	for (const std::string &local : local_addresses())
		known += (known.empty() ? "" : ", ") + local;
	return "--bind " + address + " is not an address of this machine (it has " +
	       (known.empty() ? std::string("none") : known) + ")";
}

std::string check_writable_file(const std::string &flag, const std::string &path)
{
	std::error_code ec;
	// Asked before the open below, because O_CREAT would make a missing file exist.
	bool existed = std::filesystem::exists(path, ec);
	if (existed && std::filesystem::is_directory(path, ec))
		return flag + " '" + path + "': is a directory";
	// Without O_TRUNC an existing file keeps its contents, and creating a missing one also proves
	// that its folder accepts new files.
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	if (fd < 0)
		return flag + " '" + path + "': cannot write it: " + std::strerror(errno);
	close(fd);
	if (!existed)
		unlink(path.c_str());
	return "";
}

std::string check_environment(const StreamOptions &o)
{
	if (std::string why = check_bind_address(o.bind_ip); !why.empty())
		return why;
	if (!o.report_path.empty() && !o.report_to_stdout()) {
		if (std::string why = check_writable_file("--report", o.report_path); !why.empty())
			return why;
	}
	if (!o.log_path.empty()) {
		if (std::string why = check_writable_file("--log", o.log_path); !why.empty())
			return why;
	}
	if (!o.keep_recordings_dir.empty()) {
		std::error_code ec;
		// A folder that already exists is no error here; missing parents are created too.
		std::filesystem::create_directories(o.keep_recordings_dir, ec);
		if (ec || !std::filesystem::is_directory(o.keep_recordings_dir, ec))
			return "--keep-recordings '" + o.keep_recordings_dir +
			       "': cannot make the folder: " + (ec ? ec.message() : "not a folder");
	}
	if (o.input_is_stdin() && isatty(STDIN_FILENO))
		return "--input -: standard input is a terminal; pipe the stream into it";
	return "";
}

} // namespace quarn::stream
