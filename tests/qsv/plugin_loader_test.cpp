// Loading the HEVC encoder plug-in into a session through the dispatcher and
// our runtime, and the loader's diagnostic lines.
#include "mfx_test_support.h"
#include "plugin_loader/plugin_loader.h"
#include "plugin_utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include <dlfcn.h>

// The dispatcher unloads any plug-in without complaint. To see the loader
// report a failed unload, this program's unload answers a chosen status when
// asked to, and otherwise passes the call on to the dispatcher.
namespace {
mfxStatus g_unload_failure = MFX_ERR_NONE;
}

extern "C" mfxStatus MFXVideoUSER_UnLoad(mfxSession session, const mfxPluginUID *uid)
{
	if (g_unload_failure != MFX_ERR_NONE)
		return g_unload_failure;
	using Unload = mfxStatus (*)(mfxSession, const mfxPluginUID *);
	static auto next = reinterpret_cast<Unload>(dlsym(RTLD_NEXT, "MFXVideoUSER_UnLoad"));
	return next(session, uid);
}

namespace quarn::qsvtest {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

const char kHevcUidText[] = "0x6f, 0xad, 0xc7, 0x91, 0xa0, 0xc2, 0xeb, 0x47, 0x9a, 0xb6, 0xdc, "
			    "0xd5, 0xea, 0x9d, 0xa3, 0x47";

std::string SessionText(mfxSession session)
{
	char text[32];
	snprintf(text, sizeof(text), "%08lx",
		 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(session)));
	return text;
}

TEST(PluginLoader, LoadsAndUnloadsTheHardwareHevcEncoder)
{
	MfxSession session;
	ASSERT_EQ(session.status(), MFX_ERR_NONE);
	const mfxPluginUID uid = PluginUidFor(MFX_IMPL_HARDWARE, 2, MFX_CODEC_HEVC);

	CaptureStderr();
	std::unique_ptr<PluginLoader> loader(
		TryLoadPlugin(MFX_PLUGINTYPE_VIDEO_ENCODE, session, uid, 1));
	EXPECT_EQ(GetCapturedStderr(),
		  std::string("plugin_loader.cpp :170 [INFO] Plugin was loaded from GUID: { ") +
			  kHevcUidText + " } (Intel (R) Media SDK HW plugin for HEVC ENCODE)\n");
	ASSERT_NE(loader, nullptr);
	EXPECT_EQ(loader->boundSession, static_cast<mfxSession>(session));
	EXPECT_EQ(loader->pluginType, MFX_PLUGINTYPE_VIDEO_ENCODE);
	EXPECT_TRUE(loader->pluginUid == uid);

	CaptureStderr();
	loader.reset();
	EXPECT_EQ(GetCapturedStderr(),
		  "plugin_loader.cpp :196 [INFO] MFXBaseUSER_UnLoad(session=0x" +
			  SessionText(session) + "), sts=0\n");
}

TEST(PluginLoader, ReportsAPluginThatCannotBeLoaded)
{
	MfxSession session;
	ASSERT_EQ(session.status(), MFX_ERR_NONE);
	// No software HEVC encoder exists here.
	const mfxPluginUID uid = PluginUidFor(MFX_IMPL_SOFTWARE, 2, MFX_CODEC_HEVC);
	CaptureStderr();
	PluginLoader *loader = TryLoadPlugin(MFX_PLUGINTYPE_VIDEO_ENCODE, session, uid, 1);
	std::string line = GetCapturedStderr();
	EXPECT_EQ(loader, nullptr);
	EXPECT_EQ(line, "plugin_loader.cpp :166 [ERROR] Failed to load plugin from GUID, sts=-9: { "
			"0x2f, 0xca, 0x99, 0x74, 0x9f, 0xdb, 0x49, 0xae, 0xb1, 0x21, 0xa5, 0xb6, "
			"0x3e, 0xf5, 0x68, 0xf7 } (Intel (R) Media SDK plugin for HEVC ENCODE)\n");

	// A loader kept after a failed load unloads nothing.
	CaptureStderr();
	{
		PluginLoader kept(MFX_PLUGINTYPE_VIDEO_ENCODE, session, uid, 1);
		EXPECT_EQ(kept.boundSession, nullptr);
	}
	EXPECT_EQ(GetCapturedStderr(), line) << "only the failed load is reported";
}

TEST(PluginLoader, ReportsAFailedUnload)
{
	MfxSession session;
	ASSERT_EQ(session.status(), MFX_ERR_NONE);
	const mfxPluginUID uid = PluginUidFor(MFX_IMPL_HARDWARE, 2, MFX_CODEC_HEVC);
	CaptureStderr();
	auto *loader = new PluginLoader(MFX_PLUGINTYPE_VIDEO_ENCODE, session, uid, 1);
	GetCapturedStderr();
	ASSERT_NE(loader->boundSession, nullptr);
	g_unload_failure = MFX_ERR_INVALID_HANDLE;
	CaptureStderr();
	delete loader;
	g_unload_failure = MFX_ERR_NONE;
	EXPECT_EQ(GetCapturedStderr(),
		  "plugin_loader.cpp :192 [ERROR] Failed to unload plugin from GUID, sts=-6\n");
	EXPECT_EQ(MFXVideoUSER_UnLoad(session, &uid), MFX_ERR_NONE);
}

} // namespace
} // namespace quarn::qsvtest
