// A GoogleTest environment that runs the whole test program inside one
// headless libobs host and checks at the end that libobs leaked nothing.
//
//   static auto *env = quarn::host::install_host_environment(config);
//   ... env->host() in tests ...
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_host.h"

namespace quarn::host {

class HostEnvironment : public ::testing::Environment {
public:
	explicit HostEnvironment(HostConfig config) : config_(std::move(config)) {}

	void SetUp() override
	{
		ASSERT_TRUE(host_.start(config_)) << host_.error();
	}

	void TearDown() override
	{
		long leaks = host_.shutdown();
		EXPECT_EQ(leaks, 0) << "libobs reported leaked allocations at shutdown";
	}

	Host &host() { return host_; }

private:
	HostConfig config_;
	Host host_;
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

} // namespace quarn::host
