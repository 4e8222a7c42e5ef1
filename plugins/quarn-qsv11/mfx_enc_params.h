// The encoder parameters made from the settings, the frame size and the
// frame rate; and the fixed parameters of the load-time probe.
#pragma once

#include <obs-data.h>

#include <mfxvideo.h>

#include <cstdint>

struct EncoderVideoFormat {
	uint32_t width;
	uint32_t height;
	uint32_t fps_num;
	uint32_t fps_den;
};

// Fills the fields of `params` the settings decide (the others are left as
// they are) and answers the B-frame count the DTS of the first packet is
// offset by.
int32_t FillMfxEncParams(obs_data_t *settings, const EncoderVideoFormat &format,
			 mfxVideoParam &params);

// Whether a rate-control method takes its target from the "bitrate"
// setting, so that an update while encoding changes the stream's rate (CBR,
// VBR, AVBR); the quantiser and quality modes keep no bitrate to change.
bool RateControlFollowsBitrate(mfxU16 method);

// The parameters of the probe's trial encoder: 1280x720 at 20 fps, CBR
// 1000 kbit/s, level 3.1.
void FillProbeEncParams(mfxVideoParam &params);
