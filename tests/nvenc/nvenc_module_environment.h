// The NVENC module loaded once for a test program, on the stand-ins.
#pragma once

#include "nvenc_test_support.h"

#include "quarn_dxgi_control.h"
#include "quarn_nvenc_control.h"

#include <gtest/gtest.h>

namespace nvenc_test {

class ModuleEnvironment : public ::testing::Environment {
public:
	// With `warm_up`, one instance is created at the start: the first
	// creation loads the NVENC entry points for the process, so that
	// tests may inject driver failures without making that load fail.
	explicit ModuleEnvironment(bool warm_up) : m_warm_up(warm_up) {}

	void SetUp() override
	{
		use_stand_ins();
		capture_log();
		std::string error;
		ASSERT_TRUE(m_module.load(&error)) << error;
		ASSERT_NE(m_module.info(), nullptr) << log_text();
		if (m_warm_up) {
			EncoderRun run(m_module.info());
			ASSERT_TRUE(run.create()) << log_text();
		}
	}

	const obs_encoder_info *info() const { return m_module.info(); }

private:
	bool m_warm_up;
	Module m_module;
};

inline ModuleEnvironment *install_module_environment(bool warm_up)
{
	auto *env = new ModuleEnvironment(warm_up);
	::testing::AddGlobalTestEnvironment(env); // gtest owns it
	return env;
}

// A test on a driver and a host in their default state: no injected
// failures, every capability, the configured adapters, NV12 textures.
class ModuleTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		host().reroutes.clear();
		clear_log();
		records_before = quarn_nvenc_record_count();
	}
	void TearDown() override { reset(); }

	// The record of the session the last creation opened.
	quarn_nvenc_record last_record()
	{
		quarn_nvenc_record r{};
		size_t count = quarn_nvenc_record_count();
		EXPECT_GT(count, records_before) << "no session was opened";
		if (count)
			quarn_nvenc_get_record(count - 1, &r);
		return r;
	}

	size_t records_before = 0;

private:
	static void reset()
	{
		quarn_nvenc_clear_failures();
		quarn_nvenc_reset_caps();
		quarn_nvenc_set_preset_lookahead_depth(-1);
		quarn_nvenc_set_picture_time(0);
		quarn_nvenc_set_intra_pictures(-1, QUARN_NVENC_INTRA_CRA);
		quarn_dxgi_set_adapters(nullptr);
		host().nv12_textures = true;
	}
};

} // namespace nvenc_test
