// A GoogleTest environment that runs the whole test program inside one
// headless libobs host and checks at the end that libobs leaked nothing.
//
//   static auto *env = quarn::host::install_host_environment(config);
//   ... env->host() in tests ...
#pragma once

#include <gtest/gtest.h>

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

inline HostEnvironment *install_host_environment(HostConfig config)
{
	auto *env = new HostEnvironment(std::move(config));
	::testing::AddGlobalTestEnvironment(env); // gtest owns it
	return env;
}

} // namespace quarn::host
