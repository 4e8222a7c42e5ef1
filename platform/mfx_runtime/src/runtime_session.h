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

	std::mutex &Mutex() { return m_mutex; }
	EncodeComponent &Encode() { return m_encode; }
	mfxVersion Version() const { return m_version; }

private:
	RuntimeSession() = default;

	static constexpr uint32_t kMagic = 0x5152534D; // "MSRQ"
	uint32_t m_magic = kMagic;
	mfxVersion m_version{};
	std::mutex m_mutex;
	EncodeComponent m_encode;
	std::vector<Uid> m_plugins;
};

} // namespace quarn::mfxrt
