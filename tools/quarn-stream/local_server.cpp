/*
 * Puts two RTMP servers behind one interface and picks between them by what the run will stream.
 * Each wrapper owns its server as a member and, once that is constructed, looks up its process id
 * a single time to report as the process group. nginx's id comes from its pid file, the test
 * server's from a search of /proc. The remaining calls are forwarded to the owned server.
 */
#include "local_server.h"

#include "tools/support/nginx_rtmp.h"
#include "tools/support/rtmp_test_server.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#ifndef QUARN_STREAM_SOURCE_DIR
#error "QUARN_STREAM_SOURCE_DIR must name the source tree"
#endif

namespace quarn::stream {
namespace {

pid_t read_pid_file(const std::filesystem::path &path)
{
	std::ifstream in(path);
	long pid = -1;
	in >> pid;
	// A missing file or one without a number fails the stream, which gives -1 just as a
	// non-positive number does.
	return in && pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// The child of this process whose command line holds `argument`.
pid_t find_child_with_argument(const std::string &argument)
{
	pid_t found = -1;
	DIR *proc = opendir("/proc");
	if (!proc)
		return -1;
	while (struct dirent *entry = readdir(proc)) {
		char *end = nullptr;
		long pid = std::strtol(entry->d_name, &end, 10);
		// Process folders are whole numbers: "1234" passes, while "self" parses as 0 and is
		// skipped.
		if (pid <= 0 || *end != '\0')
			continue;
		std::string base = std::string("/proc/") + entry->d_name;
		std::ifstream stat(base + "/stat");
		std::string line;
		std::getline(stat, line);
		// pid (comm) state ppid ...: the command may hold spaces.
		size_t close = line.rfind(')');
		// A process can end between the listing and this read; its line is then empty and it is
		// passed over.
		if (close == std::string::npos)
			continue;
		// For "42 (a b) S 7" the rest is " S 7", so the state is "S" and the parent is 7.
		std::istringstream fields(line.substr(close + 1));
		std::string state;
		long ppid = 0;
		fields >> state >> ppid;
		if (ppid != getpid())
			continue;
		std::ifstream cmdline(base + "/cmdline");
		std::string args((std::istreambuf_iterator<char>(cmdline)),
				 std::istreambuf_iterator<char>());
		// The arguments are separated by NUL bytes, which the string keeps, so a match has to lie
		// within one argument.
		if (args.find(argument) != std::string::npos) {
			found = static_cast<pid_t>(pid);
			break;
		}
	}
	closedir(proc);
	return found;
}

class NginxServer : public LocalServer {
public:
	NginxServer() : m_group(read_pid_file(m_nginx.dir() / "nginx.pid")) {}
	std::string name() const override { return "nginx"; }
	std::string url() const override { return m_nginx.url(); }
	std::filesystem::path record_dir() const override { return m_nginx.record_dir(); }
	std::filesystem::path recording(const std::string &stream) const override
	{
		return m_nginx.recording_path(stream);
	}
	bool stop() override { return m_nginx.stop(); }
	pid_t process_group() const override { return m_group; }

private:
	// Must stay declared before m_group: members are initialized in this order, and the pid file
	// is looked for in this server's folder.
	support::NginxRtmp m_nginx;
	pid_t m_group;
};

class TestServer : public LocalServer {
public:
	TestServer() : m_server(), m_group(find_child_with_argument(m_server.dir().string())) {}
	std::string name() const override { return "RTMP test server"; }
	std::string url() const override { return m_server.url(); }
	std::filesystem::path record_dir() const override
	{
		return m_server.recording("x").parent_path();
	}
	std::filesystem::path recording(const std::string &stream) const override
	{
		return m_server.recording(stream);
	}
	bool stop() override { return m_server.stop(); }
	pid_t process_group() const override { return m_group; }

private:
	// Also before m_group, whose search needs this server's folder name and its running child.
	support::RtmpTestServer m_server;
	pid_t m_group;
};

} // namespace

std::unique_ptr<LocalServer> start_local_server(int tracks, VideoPackaging packaging,
						AudioTracks audio_tracks)
{
	if (tracks <= 1 && packaging == VideoPackaging::codec12 &&
	    audio_tracks == AudioTracks::streams)
		return std::make_unique<NginxServer>();
	// The test server's script lives in the source tree.
	setenv("QUARN_SOURCE_DIR", QUARN_STREAM_SOURCE_DIR, 0);
	// The variable is set before the constructor runs; the 0 above keeps a value the environment
	// already has.
	return std::make_unique<TestServer>();
}

} // namespace quarn::stream
