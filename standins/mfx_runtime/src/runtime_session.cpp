/*
 * Opens, checks and closes sessions and keeps their plug-in list and device handle. Open reads the
 * QUARN_MFX_ settings handled here and stores the results in the new object, so changing a
 * variable later affects only sessions opened afterwards. The handle an application receives is
 * the object's own address, which From casts back and accepts by its magic number. CloseSession
 * takes the session lock itself; the other members that work on an open session expect the caller
 * to hold it.
 */
#include "runtime_session.h"

#include <va/va.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quarn::mfxrt {
namespace {

// The user plug-in that stands for the HEVC encoder on this device.
constexpr RuntimeSession::Uid kHevcEncoderPluginUid = {0x6F, 0xAD, 0xC7, 0x91, 0xA0, 0xC2,
						       0xEB, 0x47, 0x9A, 0xB6, 0xDC, 0xD5,
						       0xEA, 0x9D, 0xA3, 0x47};
constexpr mfxU32 kHevcEncoderPluginVersion = 1;

bool ImplementationServed(mfxIMPL impl)
{
	switch (MFX_IMPL_BASETYPE(impl)) {
	case MFX_IMPL_AUTO:
	case MFX_IMPL_AUTO_ANY:
	case MFX_IMPL_HARDWARE:
	case MFX_IMPL_HARDWARE_ANY:
		break;
	default:
		return false;
	}
	// These bits name the acceleration interface. Zero means the caller named none, which is
	// accepted like an explicit "any".
	mfxIMPL via = impl & 0x0F00;
	return via == 0 || via == MFX_IMPL_VIA_ANY || via == MFX_IMPL_VIA_VAAPI;
}

// The API minor version sessions report: kApiMinor, or a lower one named in
// QUARN_MFX_API_MINOR, to stand in for an older runtime.
mfxU16 ReportedApiMinor()
{
	const char *text = getenv("QUARN_MFX_API_MINOR");
	if (!text || !*text)
		return kApiMinor;
	char *end = nullptr;
	long minor = strtol(text, &end, 10);
	// With kApiMinor at 35, "20" gives 20, while "36", "-1" and "20x" all fall back to 35; `*end`
	// catches the trailing text.
	if (*end || minor < 0 || minor > kApiMinor)
		return kApiMinor;
	return mfxU16(minor);
}

// A count of milliseconds from the environment; 0 when unset or not one.
unsigned MillisecondsFromEnvironment(const char *name)
{
	const char *text = getenv(name);
	if (!text || !*text)
		return 0;
	char *end = nullptr;
	long ms = strtol(text, &end, 10);
	// "1500" gives 1500; "1500ms", "-1" and anything above 600000 (ten minutes) count as 0.
	return *end || ms < 0 || ms > 600000 ? 0 : unsigned(ms);
}

bool EnvironmentSays(const char *name, const char *value)
{
	const char *text = getenv(name);
	return text && std::string(text) == value;
}

mfxStatus InitSuccessFromEnvironment()
{
	if (EnvironmentSays("QUARN_MFX_INIT_WARNING", "partial-acceleration"))
		return MFX_WRN_PARTIAL_ACCELERATION;
	if (EnvironmentSays("QUARN_MFX_INIT_WARNING", "incompatible-video-param"))
		return MFX_WRN_INCOMPATIBLE_VIDEO_PARAM;
	return MFX_ERR_NONE;
}

RuntimeSession::Uid UidOf(const mfxPluginUID &uid)
{
	RuntimeSession::Uid out;
	memcpy(out.data(), uid.Data, out.size());
	return out;
}

} // namespace

mfxStatus RuntimeSession::Open(const mfxInitParam &par, mfxSession *session)
{
	if (!session)
		return MFX_ERR_NULL_PTR;
	if (!ImplementationServed(par.Implementation))
		return MFX_ERR_UNSUPPORTED;
	const mfxVersion &want = par.Version;
	mfxU16 minor = ReportedApiMinor();
	// If sessions report 1.20, a request for 1.20 passes and 1.21 is refused. A lower major passes
	// with any minor, so the zero version MFXInit passes for a null `ver` is accepted.
	if (want.Major > kApiMajor || (want.Major == kApiMajor && want.Minor > minor))
		return MFX_ERR_UNSUPPORTED;
	// Sessions run their own threads; none are lent by the application.
	if (par.ExternalThreads)
		return MFX_ERR_UNSUPPORTED;

	// Every refusal returns before this allocation, so `*session` is written only on success.
	// CloseSession later frees the object.
	auto *s = new RuntimeSession;
	s->m_version.Major = kApiMajor;
	s->m_version.Minor = minor;
	s->m_requiresDisplay = EnvironmentSays("QUARN_MFX_REQUIRE_VA_DISPLAY", "1");
	s->m_initSuccess = InitSuccessFromEnvironment();
	s->m_encode.CodeIntraFramesAsTrail(EnvironmentSays("QUARN_MFX_INTRA_CODING", "trail"));
	s->m_encode.SetDeviceTimes(MillisecondsFromEnvironment("QUARN_MFX_FRAME_MS"),
				   MillisecondsFromEnvironment("QUARN_MFX_CLOSE_MS"));
	*session = reinterpret_cast<mfxSession>(s);
	return MFX_ERR_NONE;
}

RuntimeSession *RuntimeSession::From(mfxSession session)
{
	auto *s = reinterpret_cast<RuntimeSession *>(session);
	return s && s->m_magic == kMagic ? s : nullptr;
}

void RuntimeSession::CloseSession()
{
	{
		// Waits for a call still holding the lock. The inner block ends before `delete` because
		// the mutex is a member, and destroying a locked mutex is undefined.
		std::lock_guard lock(m_mutex);
		m_encode.Close();
		m_magic = 0;
	}
	delete this;
}

mfxStatus RuntimeSession::LoadPlugin(const mfxPluginUID *uid, mfxU32 version)
{
	if (!uid)
		return MFX_ERR_NULL_PTR;
	Uid id = UidOf(*uid);
	if (id != kHevcEncoderPluginUid)
		return MFX_ERR_NOT_FOUND;
	if (version > kHevcEncoderPluginVersion)
		return MFX_ERR_UNSUPPORTED;
	// A second load is refused, so an id is listed at most once and UnloadPlugin need erase only
	// one entry.
	if (std::find(m_plugins.begin(), m_plugins.end(), id) != m_plugins.end())
		return MFX_ERR_UNDEFINED_BEHAVIOR;
	m_plugins.push_back(id);
	return MFX_ERR_NONE;
}

mfxStatus RuntimeSession::UnloadPlugin(const mfxPluginUID *uid)
{
	if (!uid)
		return MFX_ERR_NULL_PTR;
	auto it = std::find(m_plugins.begin(), m_plugins.end(), UidOf(*uid));
	if (it == m_plugins.end())
		return MFX_ERR_NOT_FOUND;
	m_plugins.erase(it);
	return MFX_ERR_NONE;
}

mfxStatus RuntimeSession::SetHandle(mfxHandleType type, mfxHDL handle)
{
	if (type != MFX_HANDLE_VA_DISPLAY)
		return MFX_ERR_UNSUPPORTED;
	if (!handle)
		return MFX_ERR_NULL_PTR;
	// Tested before the new handle is validated, so even setting the same display again is
	// refused.
	if (m_vaDisplay)
		return MFX_ERR_UNDEFINED_BEHAVIOR;
	// A VA display, and one that libva has initialised (it has a driver).
	if (!vaDisplayIsValid(handle) || !vaQueryVendorString(handle))
		return MFX_ERR_INVALID_HANDLE;
	m_vaDisplay = handle;
	return MFX_ERR_NONE;
}

mfxStatus RuntimeSession::GetHandle(mfxHandleType type, mfxHDL *handle) const
{
	if (!handle)
		return MFX_ERR_NULL_PTR;
	if (type != MFX_HANDLE_VA_DISPLAY || !m_vaDisplay)
		return MFX_ERR_NOT_FOUND;
	*handle = m_vaDisplay;
	return MFX_ERR_NONE;
}

mfxStatus RuntimeSession::DeviceReady() const
{
	// Without the display requirement a session counts as ready even when no handle was set.
	return m_requiresDisplay && !m_vaDisplay ? MFX_ERR_NOT_INITIALIZED : MFX_ERR_NONE;
}

} // namespace quarn::mfxrt
