// quarn-publish.exe under Wine against servers on the Linux side: an HEVC
// FLV of 2.5 Mbit/s in both packagings, over rtmp, rtmps, rtmpt and rtmpe,
// on both send paths, through the throttle proxy held at 60 % of the
// bitrate with a 1.5 s stall in the middle. The stream must end with stop
// code 0 and every tag sent, and what the server recorded must decode from
// its sequence header on. nginx records codec id 12 over rtmp; the Python
// RTMP test server takes the rest (nginx keeps no enhanced video).
//
// QUARN_PUBLISH_SECONDS sets the clip's length (4 s by default; 30 for the
// full run of tools/run-wine-tests.sh --publish-30s).
#include <gtest/gtest.h>

#include "tests/support/peer_broker_client.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using quarn::test::host_path;
using quarn::test::PeerBroker;

namespace {

constexpr int kVideoKbps = 2500;
// 60 % of the stream's bitrate, in bytes per second.
constexpr uint64_t kLinkBytesPerSecond = kVideoKbps * 1000 / 8 * 60 / 100;
constexpr int kStallMs = 1500;

double clip_seconds()
{
	const char *value = std::getenv("QUARN_PUBLISH_SECONDS");
	double s = value ? std::atof(value) : 0;
	return s > 0 ? s : 4;
}

struct ProgramRun {
	DWORD exit_code = 0;
	bool timed_out = false;
	std::string output;
};

// Runs a Windows program with its standard output and error collected.
ProgramRun run_program(const std::string &command, DWORD timeout_ms)
{
	ProgramRun run;
	SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
	HANDLE read_end = nullptr, write_end = nullptr;
	if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
		run.exit_code = (DWORD)-1;
		return run;
	}
	SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
	STARTUPINFOA si = {};
	si.cb = sizeof(si);
	si.dwFlags = STARTF_USESTDHANDLES;
	si.hStdOutput = write_end;
	si.hStdError = write_end;
	si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	PROCESS_INFORMATION pi = {};
	std::string line = command;
	if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
			    &pi)) {
		CloseHandle(read_end);
		CloseHandle(write_end);
		run.exit_code = (DWORD)-1;
		run.output = "CreateProcess failed: " + std::to_string(GetLastError());
		return run;
	}
	CloseHandle(write_end);
	std::thread reader([&] {
		char chunk[4096];
		DWORD n = 0;
		while (ReadFile(read_end, chunk, sizeof(chunk), &n, nullptr) && n > 0)
			run.output.append(chunk, n);
	});
	if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) {
		run.timed_out = true;
		TerminateProcess(pi.hProcess, 1);
		WaitForSingleObject(pi.hProcess, 5000);
	}
	GetExitCodeProcess(pi.hProcess, &run.exit_code);
	reader.join();
	CloseHandle(read_end);
	CloseHandle(pi.hProcess);
	CloseHandle(pi.hThread);
	return run;
}

struct Case {
	const char *scheme;
	bool enhanced;
	bool socket_loop;
};

std::string name_of(const Case &c)
{
	return std::string(c.scheme) + (c.enhanced ? "_enhanced" : "_codec12") +
	       (c.socket_loop ? "_socket_loop" : "_plain");
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
	return name_of(info.param);
}

class PublishUnderWine : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(PublishUnderWine, StreamsThroughASlowStallingLinkAndTheRecordingDecodes)
{
	const Case c = GetParam();
	std::string why;
	if (PeerBroker::address(&why).empty())
		GTEST_SKIP() << why;
	PeerBroker broker;
	const double seconds = clip_seconds();
	const std::string flv = broker.flv(seconds, kVideoKbps, c.enhanced);

	const std::string scheme = c.scheme;
	const bool tls = scheme == "rtmps";
	const bool on_nginx = scheme == "rtmp" && !c.enhanced;
	PeerBroker::Server server = on_nginx ? broker.nginx() : broker.rtmp_server(tls ? "tls" : "");
	PeerBroker::Server proxy = broker.proxy(server.port);
	broker.rate(proxy.id, kLinkBytesPerSecond);

	const std::string key = "wine_" + name_of(c);
	// The certificate is for localhost; the client trusts the broker's CA.
	const std::string url = scheme + "://" + (tls ? "localhost" : "127.0.0.1") + ":" +
				std::to_string(proxy.port) + "/live";
	if (tls)
		SetEnvironmentVariableA("SSL_CERT_FILE", host_path(broker.ca()).c_str());
	std::string command = "\"" + host_path(QUARN_PUBLISH_EXE) + "\" --url " + url + " --key " +
			      key + (c.socket_loop ? " --new-socket-loop" : "") + " \"" +
			      host_path(flv) + "\"";

	// The link stalls a third of the way in (the servers belong to this
	// broker connection, which nothing else uses while the program runs).
	std::thread staller([&] {
		std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 3));
		broker.stall(proxy.id, kStallMs);
	});
	const double expected = seconds * 100 / 60 + kStallMs / 1000.0;
	ProgramRun run = run_program(command, (DWORD)((expected + 60) * 1000));
	staller.join();
	SetEnvironmentVariableA("SSL_CERT_FILE", nullptr);

	EXPECT_FALSE(run.timed_out) << run.output;
	EXPECT_EQ(run.exit_code, 0u) << run.output;
	EXPECT_NE(run.output.find("stop code 0 (success)"), std::string::npos) << run.output;
	std::printf("%s\n", run.output.substr(run.output.rfind("quarn-publish:") == std::string::npos
						      ? 0
						      : run.output.rfind("quarn-publish:"))
				    .c_str());

	broker.stop(server.id);
	PeerBroker::Check check = broker.check(server.id, key, c.enhanced);
	EXPECT_TRUE(check.ok) << check.problem;
	EXPECT_GE(check.video_frames, (int)(seconds * 30) - 1);
	EXPECT_EQ(check.decoded, check.video_frames) << check.problem;
	EXPECT_EQ(check.decode_errors, 0) << check.problem;
}

INSTANTIATE_TEST_SUITE_P(
	Rtmp, PublishUnderWine,
	testing::Values(Case{"rtmp", false, false}, Case{"rtmp", false, true},
			Case{"rtmp", true, false}, Case{"rtmp", true, true}),
	case_name);
INSTANTIATE_TEST_SUITE_P(
	Rtmps, PublishUnderWine,
	testing::Values(Case{"rtmps", false, false}, Case{"rtmps", false, true},
			Case{"rtmps", true, false}, Case{"rtmps", true, true}),
	case_name);
INSTANTIATE_TEST_SUITE_P(
	Rtmpt, PublishUnderWine,
	testing::Values(Case{"rtmpt", false, false}, Case{"rtmpt", false, true},
			Case{"rtmpt", true, false}, Case{"rtmpt", true, true}),
	case_name);
INSTANTIATE_TEST_SUITE_P(
	Rtmpe, PublishUnderWine,
	testing::Values(Case{"rtmpe", false, false}, Case{"rtmpe", false, true},
			Case{"rtmpe", true, false}, Case{"rtmpe", true, true}),
	case_name);
