// A GoogleTest environment that runs the whole test program inside one
// headless libobs host and checks at the end that libobs leaked nothing.
//
//   static auto *env = quarn::test::install_host_environment(config);
//   ... env->host() in tests ...
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/host.h"
#include "tests/support/scripted_encoder.h"

namespace quarn::test {

using host::Host;
using host::HostConfig;

class HostEnvironment : public ::testing::Environment {
public:
	// The host also offers the tests' scripted encoders.
	explicit HostEnvironment(HostConfig config) : m_config(std::move(config))
	{
		m_config.extra_registrations.push_back(register_scripted_video_encoder);
	}

	void SetUp() override { ASSERT_TRUE(m_host.start(m_config)) << m_host.error(); }

	void TearDown() override
	{
		long leaks = m_host.shutdown();
		EXPECT_EQ(leaks, 0) << "libobs reported leaked allocations at shutdown";
	}

	Host &host() { return m_host; }

private:
	HostConfig m_config;
	Host m_host;
};

// The default host, or one without a locale when QUARN_WITHOUT_LOCALE=1
// (ctest runs some test programs both ways).
inline bool without_locale_requested()
{
	const char *value = getenv("QUARN_WITHOUT_LOCALE");
	return value && std::string(value) == "1";
}

inline HostConfig config_from_environment()
{
	HostConfig config;
	config.without_locale = without_locale_requested();
	return config;
}

inline HostEnvironment *install_host_environment(HostConfig config)
{
	auto *env = new HostEnvironment(std::move(config));
	::testing::AddGlobalTestEnvironment(env); // gtest owns it
	return env;
}

} // namespace quarn::test
