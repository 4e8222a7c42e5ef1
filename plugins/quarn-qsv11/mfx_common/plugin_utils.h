// The API-version gate and the tables of user plug-in UIDs and names.
#pragma once

#include <mfxplugin.h>
#include <mfxvideo.h>
#include <mfxvp8.h>

#include <string>

// Feature codes of ApiVersionSupports; the encoder asks only about plug-ins.
inline constexpr int kApiFeaturePlugins = 7;

bool ApiVersionSupports(mfxVersion version, int feature);

// The UID of the plug-in for an implementation, a kind (1 decoder, 2 encoder,
// 8 further component) and a codec; 16 zero bytes for none.
mfxPluginUID PluginUidFor(mfxIMPL implementation, mfxU32 kind, mfxU32 codec);

std::wstring PluginDisplayName(const mfxPluginUID &uid);

// "0x6f, 0xad, ..." : the UID bytes as text.
std::wstring PluginUidText(const mfxPluginUID &uid);

bool operator==(const mfxPluginUID &a, const mfxPluginUID &b);
