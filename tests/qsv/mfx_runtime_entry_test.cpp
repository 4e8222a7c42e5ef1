// The runtime library's own entry points, reached directly rather than
// through the dispatcher: session opening rules, user plug-in loading (which
// the dispatcher answers itself for the HEVC encoder) and the entry points
// the runtime does not serve.
#include "mfx_test_support.h"

#include <gtest/gtest.h>

#include <mfxplugin.h>
#include <mfxvideo.h>

#include <dlfcn.h>

namespace quarn::qsvtest {
namespace {

// Loads the runtime's shared object with dlopen and calls its exported C functions through
// pointers, so the statuses checked here come from the library itself. The fixture opens the
// library before a test and resolves the two calls that start and end a session. A test fetches
// further entry points with Symbol and gets a session from Open, which it has to close itself:
// TearDown unloads the library and does nothing about open sessions. The pointers are valid
// between SetUp and TearDown.
class RuntimeLibrary : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string path = RuntimeLibraryDir() + "/libmfx-gen.so.1.2";
		// RTLD_NOW makes an unresolved dependency fail here and not at a later call. RTLD_LOCAL
		// keeps the library's MFX names out of the global symbol scope.
		m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
		ASSERT_NE(m_handle, nullptr) << dlerror();
		init_ex = Symbol<decltype(&MFXInitEx)>("MFXInitEx");
		close = Symbol<decltype(&MFXClose)>("MFXClose");
	}
	void TearDown() override
	{
		// TearDown also runs after a failed SetUp, when there is no handle to close.
		if (m_handle)
			dlclose(m_handle);
	}

	// F comes from the header's declaration by decltype, so nothing checks that the library's
	// function really has that signature. A missing name is a non-fatal failure and gives null.
	template <typename F> F Symbol(const char *name)
	{
		void *fn = dlsym(m_handle, name);
		EXPECT_NE(fn, nullptr) << name;
		return reinterpret_cast<F>(fn);
	}

	mfxSession Open(mfxIMPL impl = MFX_IMPL_HARDWARE_ANY, mfxU16 major = 1, mfxU16 minor = 0,
			mfxStatus *status = nullptr)
	{
		mfxInitParam par = {};
		par.Implementation = impl;
		par.Version.Major = major;
		par.Version.Minor = minor;
		mfxSession session = nullptr;
		mfxStatus sts = init_ex(par, &session);
		// The raw status goes out separately because the return value turns anything but
		// MFX_ERR_NONE, warnings included, into a null session.
		if (status)
			*status = sts;
		return sts == MFX_ERR_NONE ? session : nullptr;
	}

	void *m_handle = nullptr;
	decltype(&MFXInitEx) init_ex = nullptr;
	decltype(&MFXClose) close = nullptr;
};

TEST_F(RuntimeLibrary, OpensOnlyHardwareSessionsUpToItsApiVersion)
{
	struct Case {
		mfxIMPL impl;
		mfxU16 major, minor;
		mfxStatus status;
	};
	// The version limit is tested on both sides: 1.35 opens, 1.36 does not, and 2.0 is refused
	// although its minor number is low.
	const Case cases[] = {
		{MFX_IMPL_HARDWARE_ANY, 1, 0, MFX_ERR_NONE},
		{MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI, 1, 35, MFX_ERR_NONE},
		{MFX_IMPL_AUTO_ANY, 1, 8, MFX_ERR_NONE},
		{MFX_IMPL_HARDWARE_ANY, 1, 36, MFX_ERR_UNSUPPORTED},
		{MFX_IMPL_HARDWARE_ANY, 2, 0, MFX_ERR_UNSUPPORTED},
		{MFX_IMPL_SOFTWARE, 1, 0, MFX_ERR_UNSUPPORTED},
		{MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11, 1, 0, MFX_ERR_UNSUPPORTED},
	};
	for (const Case &c : cases) {
		mfxStatus sts;
		mfxSession session = Open(c.impl, c.major, c.minor, &sts);
		EXPECT_EQ(sts, c.status) << std::hex << c.impl << " " << c.major << "." << c.minor;
		if (session) {
			EXPECT_EQ(close(session), MFX_ERR_NONE);
		}
	}

	mfxInitParam threads = {};
	threads.Implementation = MFX_IMPL_HARDWARE;
	threads.ExternalThreads = 1;
	mfxSession session = nullptr;
	EXPECT_EQ(init_ex(threads, &session), MFX_ERR_UNSUPPORTED);
	// The same parameters as above, but the missing output pointer is reported ahead of the
	// unsupported threading mode.
	EXPECT_EQ(init_ex(threads, nullptr), MFX_ERR_NULL_PTR);
}

TEST_F(RuntimeLibrary, LoadsTheHevcEncoderPluginOncePerSession)
{
	auto load = Symbol<decltype(&MFXVideoUSER_Load)>("MFXVideoUSER_Load");
	auto unload = Symbol<decltype(&MFXVideoUSER_UnLoad)>("MFXVideoUSER_UnLoad");
	mfxSession session = Open();
	ASSERT_NE(session, nullptr);

	const mfxPluginUID hevc = {{0x6F, 0xAD, 0xC7, 0x91, 0xA0, 0xC2, 0xEB, 0x47, 0x9A, 0xB6,
				    0xDC, 0xD5, 0xEA, 0x9D, 0xA3, 0x47}};
	const mfxPluginUID other = {{0x2F, 0xCA, 0x99, 0x74, 0x9F, 0xDB, 0x49, 0xAE, 0xB1, 0x21,
				     0xA5, 0xB6, 0x3E, 0xF5, 0x68, 0xF7}};
	// The three refused loads come first and must leave the session without the plug-in, or the
	// good load after them would answer "already loaded".
	EXPECT_EQ(load(session, &other, 1), MFX_ERR_NOT_FOUND);
	EXPECT_EQ(load(session, &hevc, 2), MFX_ERR_UNSUPPORTED) << "no such plug-in version";
	EXPECT_EQ(load(session, nullptr, 1), MFX_ERR_NULL_PTR);
	EXPECT_EQ(load(session, &hevc, 1), MFX_ERR_NONE);
	EXPECT_EQ(load(session, &hevc, 1), MFX_ERR_UNDEFINED_BEHAVIOR) << "already loaded";
	EXPECT_EQ(unload(session, &hevc), MFX_ERR_NONE);
	EXPECT_EQ(unload(session, &hevc), MFX_ERR_NOT_FOUND);
	EXPECT_EQ(close(session), MFX_ERR_NONE);
}

TEST_F(RuntimeLibrary, RefusesHandlesThatAreNoSessionAndUnservedCalls)
{
	auto query_version = Symbol<decltype(&MFXQueryVersion)>("MFXQueryVersion");
	auto decode_init = Symbol<decltype(&MFXVideoDECODE_Init)>("MFXVideoDECODE_Init");
	auto vpp_init = Symbol<decltype(&MFXVideoVPP_Init)>("MFXVideoVPP_Init");
	auto join = Symbol<decltype(&MFXJoinSession)>("MFXJoinSession");
	auto sync = Symbol<decltype(&MFXVideoCORE_SyncOperation)>("MFXVideoCORE_SyncOperation");

	mfxVersion version = {};
	EXPECT_EQ(query_version(nullptr, &version), MFX_ERR_INVALID_HANDLE);
	EXPECT_EQ(close(nullptr), MFX_ERR_INVALID_HANDLE);

	mfxSession session = Open();
	ASSERT_NE(session, nullptr);
	EXPECT_EQ(query_version(session, nullptr), MFX_ERR_NULL_PTR);
	mfxVideoParam par = {};
	EXPECT_EQ(decode_init(session, &par), MFX_ERR_UNSUPPORTED);
	EXPECT_EQ(vpp_init(session, &par), MFX_ERR_UNSUPPORTED);
	EXPECT_EQ(join(session, session), MFX_ERR_UNSUPPORTED);
	// Unlike the calls above, this one is served: it complains about the null sync point, not
	// about the function.
	EXPECT_EQ(sync(session, nullptr, 0), MFX_ERR_NULL_PTR);
	EXPECT_EQ(close(session), MFX_ERR_NONE);
}

} // namespace
} // namespace quarn::qsvtest
