// The module's load-time probe in a host. Run twice: with no Media SDK
// runtime to be found (the probe logs the step that failed and the encoder
// type stays unregistered), and with a runtime of API 1.7 (no plug-in to
// load; the probe goes on and the type is registered).
#include "render_node.h"
#include "tests/support/blog_capture.h"
#include "tests/support/host_environment.h"

#include <gtest/gtest.h>

#include <obs.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Installed before the host starts, so that it sees the module load.
quarn::test::BlogCapture *load_log = new quarn::test::BlogCapture;

quarn::test::HostEnvironment *env = [] {
	quarn::host::HostConfig config;
	config.modules = {quarn::host::Module::Qsv};
	return quarn::test::install_host_environment(config);
}();

bool Registered()
{
	const char *id = nullptr;
	for (size_t i = 0; obs_enum_encoder_types(i, &id); i++) {
		if (strcmp(id, "obs_quarn_qsv11") == 0)
			return true;
	}
	return false;
}

std::vector<quarn::test::BlogCapture::Line> EncoderLines()
{
	std::vector<quarn::test::BlogCapture::Line> lines;
	for (const auto &line : load_log->lines()) {
		if (line.text.rfind("[quarn qsv hevc encoder:] ", 0) == 0)
			lines.push_back(line);
	}
	return lines;
}

bool RuntimeExpected()
{
	const char *expect = getenv("QSV_PROBE_EXPECT");
	return expect && std::string(expect) == "registered";
}

TEST(QsvProbe, WithoutARuntimeLogsOneLineAndRegistersNothing)
{
	if (RuntimeExpected())
		GTEST_SKIP() << "a runtime is on the search path in this run";
	EXPECT_NE(env->host().module(quarn::host::Module::Qsv), nullptr)
		<< "the module loads all the same";
	EXPECT_FALSE(Registered());
	EXPECT_EQ(obs_get_encoder_codec("obs_quarn_qsv11"), nullptr);

	auto lines = EncoderLines();
	ASSERT_EQ(lines.size(), 1u) << load_log->all();
	EXPECT_EQ(lines[0].level, LOG_ERROR);
	EXPECT_EQ(lines[0].text.rfind("[quarn qsv hevc encoder:] m_mfxSession.InitEx failed[", 0),
		  0u)
		<< lines[0].text;
}

TEST(QsvProbe, AnOlderApiLoadsNoPluginAndRegisters)
{
	if (!RuntimeExpected())
		GTEST_SKIP() << "no runtime is on the search path in this run";
	EXPECT_TRUE(Registered());
	auto lines = EncoderLines();
	if (!FindIntelRenderNode().empty()) {
		EXPECT_TRUE(lines.empty()) << load_log->all();
		return;
	}
	// Without an Intel GPU the probe says once that it has no device to
	// lend the runtime, and nothing else.
	ASSERT_EQ(lines.size(), 1u) << load_log->all();
	EXPECT_EQ(lines[0].level, LOG_INFO);
	EXPECT_EQ(lines[0].text, "[quarn qsv hevc encoder:] No Intel GPU render node found; the "
				 "Media SDK runtime opens its own device");
}

} // namespace
