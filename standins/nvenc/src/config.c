/* Presets of the software NVENC driver and the mapping of a configuration
 * onto libx265 settings. */
#include "config.h"

#include <string.h>

#define MAX_DIMENSION 8192u
#define MIN_DIMENSION 16u
#define MAX_B_FRAMES 4
#define MAX_LOOKAHEAD 32
#define MAX_QP 51u

/* The look-ahead depth the presets declare, though they leave look-ahead
 * off. The hardware holds back as many pictures as it codes B-frames in a
 * row (b); libx265 holds 2b + 4 (hevc_encoder_delay: its look-ahead, longer
 * than the B run, the B run and its pipeline). A client sizes its pool of
 * output buffers from the B-frames, this depth and a few spare buffers that
 * cover the 4, so declaring a depth of the most B-frames offered lets every
 * B-frame count a client may ask for fit the pool it makes, with no restart.
 * The pictures the client holds in flight grow by the same number. */
#define PRESET_LOOKAHEAD_DEPTH MAX_B_FRAMES

struct preset {
	const GUID *guid;
	const char *speed; /* libx265 preset doing the work */
	bool low_latency;
	bool lossless;
};

/* NVIDIA's header marks these presets deprecated in favour of P1 to P7 with a
 * tuning; drivers still serve them to clients of this API version. This
 * driver serves only them (P1 to P7 are refused as presets it lacks). */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static const struct preset presets[] = {
	{&NV_ENC_PRESET_DEFAULT_GUID, "superfast", false, false},
	{&NV_ENC_PRESET_HP_GUID, "ultrafast", false, false},
	{&NV_ENC_PRESET_HQ_GUID, "veryfast", false, false},
	{&NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID, "superfast", true, false},
	{&NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, "veryfast", true, false},
	{&NV_ENC_PRESET_LOW_LATENCY_HP_GUID, "ultrafast", true, false},
	{&NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID, "superfast", false, true},
	{&NV_ENC_PRESET_LOSSLESS_HP_GUID, "ultrafast", false, true},
};
#pragma GCC diagnostic pop

#define COUNT(array) (sizeof(array) / sizeof((array)[0]))

static uint32_t copy_guids(const GUID *const *guids, uint32_t count, GUID *out, uint32_t capacity)
{
	for (uint32_t i = 0; i < count && i < capacity; i++)
		out[i] = *guids[i];
	return count;
}

NVENCSTATUS config_codec_status(const GUID *codec)
{
	if (IsEqualGUID(codec, &NV_ENC_CODEC_HEVC_GUID))
		return NV_ENC_SUCCESS;
	if (IsEqualGUID(codec, &NV_ENC_CODEC_H264_GUID))
		return NV_ENC_ERR_UNSUPPORTED_PARAM;
	return NV_ENC_ERR_INVALID_PARAM;
}

uint32_t config_codec_guids(GUID *out, uint32_t capacity)
{
	static const GUID *const codecs[] = {&NV_ENC_CODEC_HEVC_GUID};
	return copy_guids(codecs, COUNT(codecs), out, capacity);
}

uint32_t config_preset_guids(GUID *out, uint32_t capacity)
{
	const GUID *guids[COUNT(presets)];
	for (size_t i = 0; i < COUNT(presets); i++)
		guids[i] = presets[i].guid;
	return copy_guids(guids, COUNT(guids), out, capacity);
}

static const GUID *const profiles[] = {&NV_ENC_HEVC_PROFILE_MAIN_GUID,
				       &NV_ENC_HEVC_PROFILE_MAIN10_GUID,
				       &NV_ENC_HEVC_PROFILE_FREXT_GUID};

uint32_t config_profile_guids(GUID *out, uint32_t capacity)
{
	return copy_guids(profiles, COUNT(profiles), out, capacity);
}

static const struct preset *find_preset(const GUID *guid)
{
	for (size_t i = 0; i < COUNT(presets); i++)
		if (IsEqualGUID(presets[i].guid, guid))
			return &presets[i];
	return NULL;
}

bool config_known_preset(const GUID *preset)
{
	return find_preset(preset) != NULL;
}

void config_preset(const GUID *guid, NV_ENC_CONFIG *config)
{
	const struct preset *preset = find_preset(guid);
	uint32_t version = config->version;
	memset(config, 0, sizeof(*config));
	config->version = version;
	config->rcParams.version = NV_ENC_RC_PARAMS_VER;
	config->profileGUID = NV_ENC_HEVC_PROFILE_MAIN_GUID;
	config->gopLength = 250;
	config->frameIntervalP = 1;

	NV_ENC_RC_PARAMS *rc = &config->rcParams;
	if (preset && preset->lossless) {
		rc->rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
	} else if (preset && preset->low_latency) {
		rc->rateControlMode = NV_ENC_PARAMS_RC_CBR;
		rc->averageBitRate = 5000000;
		rc->maxBitRate = 5000000;
	} else {
		rc->rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
		rc->constQP.qpIntra = 25;
		rc->constQP.qpInterP = 28;
		rc->constQP.qpInterB = 31;
	}
	rc->lookaheadDepth = PRESET_LOOKAHEAD_DEPTH;

	NV_ENC_CONFIG_HEVC *hevc = &config->encodeCodecConfig.hevcConfig;
	hevc->idrPeriod = config->gopLength;
	hevc->hevcVUIParameters.videoFormat = 5; /* unspecified */
	hevc->hevcVUIParameters.colourPrimaries = 2;
	hevc->hevcVUIParameters.transferCharacteristics = 2;
	hevc->hevcVUIParameters.colourMatrix = 2;
}

uint32_t config_idr_period(const NV_ENC_CONFIG *config)
{
	uint32_t period = config->encodeCodecConfig.hevcConfig.idrPeriod;
	if (!period)
		period = config->gopLength;
	return period == NVENC_INFINITE_GOPLENGTH ? 0 : period;
}

uint32_t config_intra_period(const NV_ENC_CONFIG *config)
{
	uint32_t gop = config->gopLength;
	uint32_t idr = config_idr_period(config);
	if (!gop || gop == NVENC_INFINITE_GOPLENGTH || (idr && gop >= idr))
		return 0;
	return gop;
}

static bool valid_dimension(uint32_t v)
{
	return v >= MIN_DIMENSION && v <= MAX_DIMENSION && !(v & 1);
}

static NVENCSTATUS rate_control(const NV_ENC_RC_PARAMS *rc, const struct preset *preset,
				struct hevc_settings *s)
{
	switch (rc->rateControlMode) {
	case NV_ENC_PARAMS_RC_CONSTQP:
		if (rc->constQP.qpIntra > MAX_QP || rc->constQP.qpInterP > MAX_QP ||
		    rc->constQP.qpInterB > MAX_QP)
			return NV_ENC_ERR_INVALID_PARAM;
		s->rate_control = HEVC_RC_CONSTANT_QP;
		s->qp_intra = (int)rc->constQP.qpIntra;
		s->qp_p = (int)rc->constQP.qpInterP;
		s->qp_b = (int)rc->constQP.qpInterB;
		s->lossless = preset->lossless && !s->qp_intra && !s->qp_p && !s->qp_b;
		return NV_ENC_SUCCESS;

	case NV_ENC_PARAMS_RC_CBR:
	case NV_ENC_PARAMS_RC_CBR_HQ:
	case NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ:
		if (rc->averageBitRate < 1000)
			return NV_ENC_ERR_INVALID_PARAM;
		s->rate_control = HEVC_RC_AVERAGE;
		s->bitrate_kbps = rc->averageBitRate / 1000;
		s->max_bitrate_kbps = s->bitrate_kbps;
		/* One second of buffer, half that for low delay. */
		s->vbv_kbits = rc->vbvBufferSize ? rc->vbvBufferSize / 1000 : s->bitrate_kbps;
		if (rc->rateControlMode == NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ && !rc->vbvBufferSize)
			s->vbv_kbits = s->bitrate_kbps / 2;
		if (!s->vbv_kbits)
			s->vbv_kbits = 1;
		return NV_ENC_SUCCESS;

	case NV_ENC_PARAMS_RC_VBR:
	case NV_ENC_PARAMS_RC_VBR_HQ:
		if (rc->averageBitRate < 1000 ||
		    (rc->maxBitRate && rc->maxBitRate < rc->averageBitRate))
			return NV_ENC_ERR_INVALID_PARAM;
		s->rate_control = HEVC_RC_AVERAGE;
		s->bitrate_kbps = rc->averageBitRate / 1000;
		s->max_bitrate_kbps = rc->maxBitRate / 1000;
		s->vbv_kbits = rc->vbvBufferSize ? rc->vbvBufferSize / 1000 : s->max_bitrate_kbps;
		return NV_ENC_SUCCESS;

	default:
		return NV_ENC_ERR_UNSUPPORTED_PARAM;
	}
}

static NVENCSTATUS profile(const GUID *guid, struct hevc_settings *s)
{
	static const GUID zero;
	s->bit_depth = 8;
	s->profile = "main";
	if (IsEqualGUID(guid, &zero) || IsEqualGUID(guid, &NV_ENC_CODEC_PROFILE_AUTOSELECT_GUID) ||
	    IsEqualGUID(guid, &NV_ENC_HEVC_PROFILE_MAIN_GUID))
		return NV_ENC_SUCCESS;
	if (IsEqualGUID(guid, &NV_ENC_HEVC_PROFILE_MAIN10_GUID)) {
		s->bit_depth = 10;
		s->profile = "main10";
		return NV_ENC_SUCCESS;
	}
	/* Range extensions on 8-bit 4:2:0 input use none of their tools, so
	 * the stream is encoded with Main's. */
	if (IsEqualGUID(guid, &NV_ENC_HEVC_PROFILE_FREXT_GUID))
		return NV_ENC_SUCCESS;
	/* No HEVC profile (an H.264 one, or no profile at all). */
	return NV_ENC_ERR_INVALID_PARAM;
}

static NVENCSTATUS vui(const NV_ENC_CONFIG_HEVC_VUI_PARAMETERS *v, struct hevc_settings *s)
{
	s->signal_type = v->videoSignalTypePresentFlag != 0;
	s->video_format = s->signal_type ? (int)v->videoFormat : 5;
	s->full_range = v->videoFullRangeFlag != 0;
	s->colour_description = v->colourDescriptionPresentFlag != 0;
	if (v->videoFormat > 5)
		return NV_ENC_ERR_INVALID_PARAM;
	if (!s->colour_description) {
		s->colour_primaries = s->transfer = s->matrix = 2;
		return NV_ENC_SUCCESS;
	}
	if (v->colourPrimaries < 1 || v->colourPrimaries > 22 || v->transferCharacteristics < 1 ||
	    v->transferCharacteristics > 18 || v->colourMatrix > 14)
		return NV_ENC_ERR_INVALID_PARAM;
	s->colour_primaries = (int)v->colourPrimaries;
	s->transfer = (int)v->transferCharacteristics;
	s->matrix = (int)v->colourMatrix;
	return NV_ENC_SUCCESS;
}

NVENCSTATUS config_settings(const NV_ENC_INITIALIZE_PARAMS *params, const NV_ENC_CONFIG *config,
			    struct hevc_settings *s)
{
	memset(s, 0, sizeof(*s));
	NVENCSTATUS status = config_codec_status(&params->encodeGUID);
	if (status != NV_ENC_SUCCESS)
		return status;
	const struct preset *preset = find_preset(&params->presetGUID);
	if (!preset)
		return NV_ENC_ERR_INVALID_PARAM;
	if (!valid_dimension(params->encodeWidth) || !valid_dimension(params->encodeHeight))
		return NV_ENC_ERR_INVALID_PARAM;
	if ((params->maxEncodeWidth && params->encodeWidth > params->maxEncodeWidth) ||
	    (params->maxEncodeHeight && params->encodeHeight > params->maxEncodeHeight))
		return NV_ENC_ERR_INVALID_PARAM;
	if (!params->frameRateNum || !params->frameRateDen)
		return NV_ENC_ERR_INVALID_PARAM;
	/* Picture types are always the driver's decision here. */
	if (!params->enablePTD)
		return NV_ENC_ERR_UNSUPPORTED_PARAM;

	s->width = params->encodeWidth;
	s->height = params->encodeHeight;
	s->fps_num = params->frameRateNum;
	s->fps_den = params->frameRateDen;
	s->speed = preset->speed;

	if (config->frameIntervalP < 1 || config->frameIntervalP > MAX_B_FRAMES + 1)
		return NV_ENC_ERR_INVALID_PARAM;
	s->bframes = config->frameIntervalP - 1;

	const NV_ENC_RC_PARAMS *rc = &config->rcParams;
	if (rc->enableLookahead) {
		if (rc->lookaheadDepth > MAX_LOOKAHEAD)
			return NV_ENC_ERR_INVALID_PARAM;
		s->lookahead = rc->lookaheadDepth;
	}
	status = rate_control(rc, preset, s);
	if (status != NV_ENC_SUCCESS)
		return status;
	s->adaptive_quantisation = rc->enableAQ;
	s->temporal_quantisation = rc->enableTemporalAQ;

	if ((status = profile(&config->profileGUID, s)) != NV_ENC_SUCCESS)
		return status;

	const NV_ENC_CONFIG_HEVC *hevc = &config->encodeCodecConfig.hevcConfig;
	s->repeat_headers = hevc->repeatSPSPPS;
	s->hrd_sei = hevc->outputBufferingPeriodSEI || hevc->outputPictureTimingSEI;
	return vui(&hevc->hevcVUIParameters, s);
}
