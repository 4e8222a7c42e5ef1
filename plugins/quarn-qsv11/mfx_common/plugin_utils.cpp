/*
 * Answers three questions from fixed tables and comparisons: whether an API version offers a
 * feature, which UID belongs to a plug-in, and how a UID reads as a name or as text. The UID
 * constants are shared by two tables, one searched by implementation, kind and codec, the other by
 * the UID itself. Nothing here changes after start-up, so the functions keep no state between
 * calls. A failed search gives a neutral result, a zero UID or a general name, and not an error.
 */
#include "plugin_utils.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr mfxPluginUID kHevcDecodeSw = {{0x15, 0xDD, 0x93, 0x68, 0x25, 0xAD, 0x47, 0x5E, 0xA3, 0x4E,
					 0x35, 0xF3, 0xF5, 0x42, 0x17, 0xA6}};
constexpr mfxPluginUID kHevcEncodeSw = {{0x2F, 0xCA, 0x99, 0x74, 0x9F, 0xDB, 0x49, 0xAE, 0xB1, 0x21,
					 0xA5, 0xB6, 0x3E, 0xF5, 0x68, 0xF7}};
constexpr mfxPluginUID kHevcDecodeHw = {{0x33, 0xA6, 0x1C, 0x0B, 0x4C, 0x27, 0x45, 0x4C, 0xA8, 0xD8,
					 0x5D, 0xDE, 0x75, 0x7C, 0x6F, 0x8E}};
constexpr mfxPluginUID kVp8DecodeHw = {{0xF6, 0x22, 0x39, 0x4D, 0x8D, 0x87, 0x45, 0x2F, 0x87, 0x8C,
					0x51, 0xF2, 0xFC, 0x9B, 0x41, 0x31}};
constexpr mfxPluginUID kVp9DecodeHw = {{0xA9, 0x22, 0x39, 0x4D, 0x8D, 0x87, 0x45, 0x2F, 0x87, 0x8C,
					0x51, 0xF2, 0xFC, 0x9B, 0x41, 0x31}};
constexpr mfxPluginUID kHevcEncodeHw = {{0x6F, 0xAD, 0xC7, 0x91, 0xA0, 0xC2, 0xEB, 0x47, 0x9A, 0xB6,
					 0xDC, 0xD5, 0xEA, 0x9D, 0xA3, 0x47}};
constexpr mfxPluginUID kVp8EncodeHw = {{0xBF, 0xFC, 0x51, 0x8C, 0xDE, 0x13, 0x4D, 0xF9, 0x8A, 0x96,
					0xF4, 0xCF, 0x81, 0x6C, 0x0F, 0xAC}};
constexpr mfxPluginUID kHevcComponentHw = {{0x87, 0xE0, 0xE8, 0x02, 0x07, 0x37, 0x52, 0x40, 0x85,
					    0x25, 0x15, 0xCF, 0x4A, 0x5E, 0xDD, 0xE6}};
constexpr mfxPluginUID kH264LaEnc = {{0x58, 0x8F, 0x11, 0x85, 0xD4, 0x7B, 0x42, 0x96, 0x8D, 0xEA,
				      0x37, 0x7B, 0xB5, 0xD0, 0xDC, 0xB4}};
constexpr mfxPluginUID kPtirHw = {{0xE7, 0x44, 0x75, 0x3A, 0xCD, 0x74, 0x40, 0x2E, 0x89, 0xA2, 0xEE,
				   0x06, 0x35, 0x49, 0x61, 0x79}};

struct UidEntry {
	mfxIMPL implementation; // MFX_IMPL_SOFTWARE or 0 for every other
	mfxU32 kind;
	mfxU32 codec;
	const mfxPluginUID *uid;
};

// PluginUidFor returns the first match, so a combination of implementation, kind and codec should
// appear once. kH264LaEnc and kPtirHw have no row here: they can be named but not looked up.
const UidEntry kUidTable[] = {
	{MFX_IMPL_SOFTWARE, 1, MFX_CODEC_HEVC, &kHevcDecodeSw},
	{MFX_IMPL_SOFTWARE, 2, MFX_CODEC_HEVC, &kHevcEncodeSw},
	{0, 1, MFX_CODEC_HEVC, &kHevcDecodeHw},
	{0, 1, MFX_CODEC_VP8, &kVp8DecodeHw},
	{0, 1, MFX_CODEC_VP9, &kVp9DecodeHw},
	{0, 2, MFX_CODEC_HEVC, &kHevcEncodeHw},
	{0, 2, MFX_CODEC_VP8, &kVp8EncodeHw},
	{0, 8, MFX_CODEC_HEVC, &kHevcComponentHw},
};

struct NameEntry {
	const mfxPluginUID *uid;
	const wchar_t *name;
};

// Searched by UID value, so a UID built elsewhere from the same 16 bytes finds its name too. A UID
// without a row, such as kVp8DecodeHw, is shown as unknown.
const NameEntry kNameTable[] = {
	{&kHevcDecodeSw, L"Intel (R) Media SDK plugin for HEVC DECODE"},
	{&kHevcDecodeHw, L"Intel (R) Media SDK HW plugin for HEVC DECODE"},
	{&kHevcEncodeSw, L"Intel (R) Media SDK plugin for HEVC ENCODE"},
	{&kHevcEncodeHw, L"Intel (R) Media SDK HW plugin for HEVC ENCODE"},
	{&kH264LaEnc, L"Intel (R) Media SDK plugin for LA ENC"},
	{&kPtirHw, L"Intel (R) Media SDK PTIR plugin (HW)"},
};

} // namespace

bool operator==(const mfxPluginUID &a, const mfxPluginUID &b)
{
	return memcmp(a.Data, b.Data, sizeof(a.Data)) == 0;
}

// Only major version 1 passes; the feature then sets the lowest minor version. For
// kApiFeaturePlugins, which is 7, version 1.7 is refused and 1.8 accepted. An unlisted feature
// code counts as unsupported.
bool ApiVersionSupports(mfxVersion version, int feature)
{
	if (version.Major != 1)
		return false;
	switch (feature) {
	case 0:
		return true;
	case 1:
	case 2:
	case 3:
		return version.Minor >= 3;
	case 4:
		return version.Minor >= 4;
	case 5:
		return version.Minor >= 6;
	case 6:
		return version.Minor >= 7;
	case 7:
		return version.Minor >= 8;
	default:
		return false;
	}
}

mfxPluginUID PluginUidFor(mfxIMPL implementation, mfxU32 kind, mfxU32 codec)
{
	// Every value but exactly MFX_IMPL_SOFTWARE is folded to 0, the key of the other rows. A
	// hardware request with kind 2 and HEVC thus becomes (0, 2, HEVC) and yields kHevcEncodeHw.
	mfxIMPL wanted = implementation == MFX_IMPL_SOFTWARE ? MFX_IMPL_SOFTWARE : 0;
	for (const UidEntry &entry : kUidTable) {
		if (entry.implementation == wanted && entry.kind == kind && entry.codec == codec)
			return *entry.uid;
	}
	// Callers have to compare with a zero UID to notice that nothing matched.
	return mfxPluginUID{};
}

std::wstring PluginDisplayName(const mfxPluginUID &uid)
{
	for (const NameEntry &entry : kNameTable) {
		if (*entry.uid == uid)
			return entry.name;
	}
	return L"Unknown plugin";
}

std::wstring PluginUidText(const mfxPluginUID &uid)
{
	std::wstring text;
	for (size_t i = 0; i < sizeof(uid.Data); i++) {
		wchar_t byte[8];
		swprintf(byte, std::size(byte), L"0x%02x", uid.Data[i]);
		// The separator goes before each byte but the first, so the text has no trailing comma.
		if (i)
			text += L", ";
		text += byte;
	}
	return text;
}
