// One SDK session of the runtime: its implementation and API version, the
// user plug-ins loaded into it, and its ENCODE component.
#pragma once

#include "encode_component.h"

#include <mfxplugin.h>
#include <mfxvideo.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quarn::mfxrt {

// The API version the runtime implements. QUARN_MFX_API_MINOR in the
// environment makes sessions report a lower minor version.
//
// Two more variables make sessions behave like particular real runtimes:
//   QUARN_MFX_REQUIRE_VA_DISPLAY=1  like the legacy runtime of older Intel
//       GPUs, which opens no device of its own: Query, QueryIOSurf and Init
//       answer MFX_ERR_NOT_INITIALIZED until the application has set a VA
//       display with MFXVideoCORE_SetHandle;
//   QUARN_MFX_INIT_WARNING=partial-acceleration|incompatible-video-param
//       Init succeeds with that warning, as real runtimes answer when they
//       run part of the work in software or adjusted a parameter;
//   QUARN_MFX_INTRA_CODING=trail
//       I frames other than IDR frames are coded as trailing pictures with
//       intra slices only, which are no random access points, instead of
//       CRA pictures; the bitstream's FrameType still says I.
inline constexpr mfxU16 kApiMajor = 1;
inline constexpr mfxU16 kApiMinor = 35;

// The implementation a session reports: one hardware device reached through
// the Linux video acceleration interface.
inline constexpr mfxIMPL kSessionImpl = MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI;

class RuntimeSession {
public:
	using Uid = std::array<mfxU8, 16>;

	// Opens a session for the requested implementation and API version.
	static mfxStatus Open(const mfxInitParam &par, mfxSession *session);
	// The session behind a handle, or null for a handle that is none.
	static RuntimeSession *From(mfxSession session);
	void CloseSession();

	mfxStatus LoadPlugin(const mfxPluginUID *uid, mfxU32 version);
	mfxStatus UnloadPlugin(const mfxPluginUID *uid);

	// The device handle the application lends the session: a VA display
	// (checked to be one); it may be set once.
	mfxStatus SetHandle(mfxHandleType type, mfxHDL handle);
	mfxStatus GetHandle(mfxHandleType type, mfxHDL *handle) const;
	// MFX_ERR_NONE when the session has a device to work on.
	mfxStatus DeviceReady() const;
	// What a successful Init answers.
	mfxStatus InitSuccess() const { return m_initSuccess; }

	std::mutex &Mutex() { return m_mutex; }
	EncodeComponent &Encode() { return m_encode; }
	mfxVersion Version() const { return m_version; }

private:
	RuntimeSession() = default;

	static constexpr uint32_t kMagic = 0x5152534D; // "MSRQ"
	uint32_t m_magic = kMagic;
	mfxVersion m_version{};
	bool m_requiresDisplay = false;
	mfxStatus m_initSuccess = MFX_ERR_NONE;
	mfxHDL m_vaDisplay = nullptr;
	std::mutex m_mutex;
	EncodeComponent m_encode;
	std::vector<Uid> m_plugins;
};

} // namespace quarn::mfxrt
