// A rig with no sources, no audio and an address nothing listens on: the
// tests drive the output's record by hand, on a socket of their own.
#pragma once

#include "host/stream_rig.h"

inline quarn::host::RigConfig bare_rig_config()
{
	quarn::host::RigConfig config;
	config.pattern_source = false;
	config.tone_source = false;
	config.audio_tracks = 0;
	config.url = "rtmp://127.0.0.1:1/live";
	return config;
}
