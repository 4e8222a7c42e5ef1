/* Creation of an NVENC HEVC encoder instance: the Direct3D 11 device, the
 * NVENC session, the encoder configuration from the settings, and the
 * hand-over to the host's FFmpeg NVENC encoder whenever this instance cannot
 * encode the host's textures itself. */
#include "nvenc_internal.h"

#include <media-io/video-io.h>

/* Creates the encoder in a fixed order: checks on the settings and the host, the NVENC function
   table, a Direct3D 11 device, a session on that device, the configuration, then the bitstream and
   texture pools. Each stage leaves its result in the shared nvenc_encoder for the next: the
   session needs the device, and capability queries need the session. The pool size is settled
   before either pool is made. Any stage that fails leads to one exit, which destroys the partial
   instance and hands the work to the fallback encoder. */
int nvenc_query_cap(struct nvenc_encoder *enc, NV_ENC_CAPS capability)
{
	/* No session, a failed query and a missing feature all give 0, so callers simply leave the
	   optional feature off. */
	if (!enc->session)
		return 0;
	NV_ENC_CAPS_PARAM param = {.version = NV_ENC_CAPS_PARAM_VER};
	param.capsToQuery = capability;
	int value = 0;
	if (nv.nvEncGetEncodeCaps(enc->session, NV_ENC_CODEC_HEVC_GUID, &param, &value) !=
	    NV_ENC_SUCCESS)
		return 0;
	return value;
}

static void *get_system_library(struct nvenc_encoder *enc, enum nvenc_sys_library library)
{
	void *module = nvenc_sys_get_library(library);
	if (!module)
		nvenc_error(enc, "Failed to load %s", nvenc_sys_library_name(library));
	return module;
}

bool init_d3d11(struct nvenc_encoder *enc)
{
	/* Both libraries are requested before either is tested, so the log names each one that is
	   missing. */
	void *dxgi = get_system_library(enc, NVENC_SYS_DXGI);
	void *d3d11 = get_system_library(enc, NVENC_SYS_D3D11);
	if (!dxgi || !d3d11)
		return false;

	PFN_CREATE_DXGI_FACTORY1 create_dxgi =
		(PFN_CREATE_DXGI_FACTORY1)nvenc_sys_get_proc(dxgi, "CreateDXGIFactory1");
	PFN_D3D11_CREATE_DEVICE create_device =
		(PFN_D3D11_CREATE_DEVICE)nvenc_sys_get_proc(d3d11, "D3D11CreateDevice");
	if (!create_dxgi || !create_device) {
		nvenc_error(enc, "Failed to load D3D11/DXGI procedures");
		return false;
	}

	IDXGIFactory1 *factory = NULL;
	HRESULT hr = create_dxgi(&IID_IDXGIFactory1, (void **)&factory);
	if (FAILED(hr)) {
		nvenc_error(enc, "%s: %s: 0x%08lX", "init_d3d11", "CreateDXGIFactory1 failed",
			    NVENC_HR(hr));
		return false;
	}

	IDXGIAdapter *adapter = NULL;
	/* Index 0 is the first adapter, which is why nvenc_create turns away any other gpu setting.
	   The adapter holds its own reference, so the factory can be released before the result is
	   checked. */
	hr = factory->lpVtbl->EnumAdapters(factory, 0, &adapter);
	factory->lpVtbl->Release(factory);
	if (FAILED(hr)) {
		nvenc_error(enc, "%s: %s: 0x%08lX", "init_d3d11", "EnumAdapters failed",
			    NVENC_HR(hr));
		return false;
	}

	ID3D11Device *device = NULL;
	ID3D11DeviceContext *context = NULL;
	/* Direct3D requires the UNKNOWN driver type when an explicit adapter is passed; asking for a
	   hardware device together with an adapter is rejected as an invalid argument. */
	hr = create_device(adapter, D3D_DRIVER_TYPE_UNKNOWN, NULL, 0, NULL, 0, D3D11_SDK_VERSION,
			   &device, NULL, &context);
	/* Released before the result is tested, so the failure path does not leak it; a created device
	   keeps what it needs. */
	adapter->lpVtbl->Release(adapter);
	if (FAILED(hr)) {
		nvenc_error(enc, "%s: %s: 0x%08lX", "init_d3d11", "D3D11CreateDevice failed",
			    NVENC_HR(hr));
		return false;
	}

	/* Stored only after success, so the encoder holds both the device and its context or neither. */
	enc->device = device;
	enc->context = context;
	return true;
}

bool init_session(struct nvenc_encoder *enc)
{
	NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params = {
		.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER};
	params.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
	params.device = enc->device;
	params.apiVersion = NVENCAPI_VERSION;

	if (nvenc_log_failure(enc, "init_session",
			      "nv.nvEncOpenEncodeSessionEx(&params, &enc->session)",
			      nv.nvEncOpenEncodeSessionEx(&params, &enc->session))) {
		/* Drops whatever the failed call left in the handle, so a test of enc->session, as in
		   nvenc_query_cap, finds none. */
		enc->session = NULL;
		return false;
	}
	return true;
}

/* The guid selects the driver preset, while the flags steer later choices: two_pass picks the HQ
   rate control modes, and high_performance matters only for lossless. So "hq" and "mq" share a
   GUID and differ just in their rate control. */
struct preset_choice {
	const char *name;
	const GUID *guid;
	bool two_pass;
	bool high_performance;
};

/* NVIDIA's header marks these presets deprecated in favour of P1 to P7 with a
 * tuning; drivers still take them from clients of this API version. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static const struct preset_choice preset_choices[] = {
	{"hq", &NV_ENC_PRESET_HQ_GUID, false, false},
	{"mq", &NV_ENC_PRESET_HQ_GUID, true, false},
	{"hp", &NV_ENC_PRESET_HP_GUID, false, true},
	{"ll", &NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID, false, false},
	{"llhq", &NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, false, false},
	{"llhp", &NV_ENC_PRESET_LOW_LATENCY_HP_GUID, false, true},
};

/* Names match without regard to case, and an unknown name yields the default preset rather than an
   error. */
static struct preset_choice choose_preset(const char *preset)
{
	for (size_t i = 0; i < sizeof(preset_choices) / sizeof(preset_choices[0]); i++)
		if (astrcmpi(preset, preset_choices[i].name) == 0)
			return preset_choices[i];
	return (struct preset_choice){"default", &NV_ENC_PRESET_DEFAULT_GUID, false, false};
}

static GUID lossless_preset(bool high_performance)
{
	return high_performance ? NV_ENC_PRESET_LOSSLESS_HP_GUID
				: NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID;
}
#pragma GCC diagnostic pop

static const char *bool_text(bool value)
{
	return value ? "true" : "false";
}

bool init_encoder(struct nvenc_encoder *enc, obs_data_t *settings)
{
	const char *rc = obs_data_get_string(settings, "rate_control");
	int bitrate = (int)obs_data_get_int(settings, "bitrate");
	int max_bitrate = (int)obs_data_get_int(settings, "max_bitrate");
	int cqp = (int)obs_data_get_int(settings, "cqp");
	int keyint_sec = (int)obs_data_get_int(settings, "keyint_sec");
	const char *preset = obs_data_get_string(settings, "preset");
	const char *profile = obs_data_get_string(settings, "profile");
	bool psycho_aq = obs_data_get_bool(settings, "psycho_aq");
	bool lookahead = obs_data_get_bool(settings, "lookahead");
	int bf = (int)obs_data_get_int(settings, "bf");
	bool vbr = astrcmpi(rc, "VBR") == 0;
	bool lossless = astrcmpi(rc, "lossless") == 0;

	const struct video_output_info *voi =
		video_output_get_info(obs_encoder_video(enc->encoder));
	enc->width = voi->width;
	enc->height = voi->height;

	/* 1. preset */
	struct preset_choice choice = choose_preset(preset);
	/* The lossless rate control replaces the named preset's GUID; of that preset only the speed
	   flag then counts, so "hp" leads to the lossless HP preset and "hq" to the lossless default. */
	GUID preset_guid = *choice.guid;
	if (lossless)
		preset_guid = lossless_preset(choice.high_performance);

	/* 2. the preset's configuration */
	NV_ENC_PRESET_CONFIG preset_config = {.version = NV_ENC_PRESET_CONFIG_VER,
					      .presetCfg = {.version = NV_ENC_CONFIG_VER}};
	if (nvenc_log_failure(enc, "init_encoder", "nvEncGetEncodePresetConfig",
			      nv.nvEncGetEncodePresetConfig(enc->session, NV_ENC_CODEC_HEVC_GUID,
							    preset_guid, &preset_config)))
		return false;
	/* The preset's values are the starting point: fields not set below keep them. The copy lives
	   in the encoder because params points to it beyond this call. */
	enc->config = preset_config.presetCfg;
	NV_ENC_CONFIG *config = &enc->config;
	NV_ENC_CONFIG_HEVC *hevc = &config->encodeCodecConfig.hevcConfig;
	NV_ENC_CONFIG_HEVC_VUI_PARAMETERS *vui = &hevc->hevcVUIParameters;

	/* 3. keyframe interval in frames (a negative setting counts as 0) */
	uint32_t gop = keyint_sec > 0 ? (uint32_t)keyint_sec * voi->fps_num / voi->fps_den : 250;

	/* 4. initialisation parameters */
	NV_ENC_INITIALIZE_PARAMS *params = &enc->params;
	/* NVENC expects unused and reserved fields to be zero. */
	memset(params, 0, sizeof(*params));
	params->version = NV_ENC_INITIALIZE_PARAMS_VER;
	params->encodeGUID = NV_ENC_CODEC_HEVC_GUID;
	params->presetGUID = preset_guid;
	params->encodeWidth = voi->width;
	params->encodeHeight = voi->height;
	params->darWidth = voi->width;
	params->darHeight = voi->height;
	params->frameRateNum = voi->fps_num;
	params->frameRateDen = voi->fps_den;
	/* In asynchronous mode the driver signals finished output through events instead of blocking;
	   with enablePTD it also decides picture types and reordering itself. */
	params->enableEncodeAsync = 1;
	params->enablePTD = 1;
	/* This is a pointer, so the changes that the later steps make to config still reach
	   nvEncInitializeEncoder. */
	params->encodeConfig = config;
	params->maxEncodeWidth = voi->width;
	params->maxEncodeHeight = voi->height;

	/* 5. GOP and colour description */
	config->gopLength = gop;
	/* This is the distance from one P frame to the next: bf 2 gives 3, two B-frames and then a P;
	   bf 0 gives 1, no B-frames. */
	config->frameIntervalP = bf + 1;
	/* Repeats the parameter sets in the stream at keyframes, so a decoder can start at a later
	   one. */
	hevc->repeatSPSPPS = 1;
	/* Equal to the GOP length, so each GOP opens with an IDR picture. The frame count is rounded
	   down: 2 seconds at 60000/1001 fps is 120000 / 1001 = 119 frames, and a setting of 0 gives
	   250. */
	hevc->idrPeriod = gop;
	vui->videoSignalTypePresentFlag = 1;
	vui->videoFullRangeFlag = voi->range == VIDEO_RANGE_FULL;
	vui->colourDescriptionPresentFlag = 1;
	vui->colourPrimaries = 1;
	vui->transferCharacteristics = 1;
	vui->colourMatrix = voi->colorspace == VIDEO_CS_709 ? 1 : 5;

	/* 6. B-frames */
	enc->use_bframes = bf > 0;

	/* 7. look-ahead */
	if (lookahead && nvenc_query_cap(enc, NV_ENC_CAPS_SUPPORT_LOOKAHEAD)) {
		/* The depth also enlarges the pools in step 13, since the encoder holds back that many
		   more frames. */
		config->rcParams.enableLookahead = 1;
		config->rcParams.lookaheadDepth = 8;
	} else {
		/* The request is cleared so that step 9 and the settings log go by what is in effect, not
		   by what was asked. */
		lookahead = false;
	}

	/* 8. psycho-visual tuning */
	if (nvenc_query_cap(enc, NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ)) {
		/* Without the capability neither flag is touched and the preset's values stay. */
		config->rcParams.enableAQ = psycho_aq;
		config->rcParams.enableTemporalAQ = psycho_aq;
	}

	/* 9. bitrate changes while encoding */
	enc->dyn_bitrate =
		nvenc_query_cap(enc, NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE) && !lookahead;

	/* 10. rate control */
	if (astrcmpi(rc, "cqp") == 0 || lossless) {
		/* Lossless is constant QP at 0, and the cqp setting is ignored for it. */
		uint32_t qp = lossless ? 0 : (uint32_t)cqp;
		config->rcParams.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
		config->rcParams.constQP.qpInterP = qp;
		config->rcParams.constQP.qpInterB = qp;
		config->rcParams.constQP.qpIntra = qp;
		/* With constant QP no bitrate applies: the zeros reach the rate fields below and the log. */
		bitrate = 0;
		max_bitrate = 0;
		cqp = (int)qp;
		/* Overrides step 9, because there is no bitrate to change while encoding. */
		enc->dyn_bitrate = false;
	} else if (vbr) {
		config->rcParams.rateControlMode =
			choice.two_pass ? NV_ENC_PARAMS_RC_VBR_HQ : NV_ENC_PARAMS_RC_VBR;
	} else {
		config->rcParams.rateControlMode =
			choice.two_pass ? NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ : NV_ENC_PARAMS_RC_CBR;
		hevc->outputBufferingPeriodSEI = 1;
	}
	hevc->outputPictureTimingSEI = 1;
	/* Settings count thousands of bits per second and NVENC single bits: 6000 becomes 6000000.
	   Outside VBR the maximum equals the average. */
	config->rcParams.averageBitRate = (uint32_t)bitrate * 1000;
	config->rcParams.maxBitRate = (uint32_t)(vbr ? max_bitrate : bitrate) * 1000;

	/* 11. profile */
	if (astrcmpi(profile, "main") == 0)
		config->profileGUID = NV_ENC_HEVC_PROFILE_MAIN_GUID;
	else if (astrcmpi(profile, "main10") == 0)
		config->profileGUID = NV_ENC_HEVC_PROFILE_MAIN10_GUID;
	else
		config->profileGUID = NV_ENC_HEVC_PROFILE_FREXT_GUID;

	/* 12. the encoder */
	if (nvenc_log_failure(enc, "init_encoder",
			      "nv.nvEncInitializeEncoder(enc->session, params)",
			      nv.nvEncInitializeEncoder(enc->session, params)))
		return false;

	/* 13. pools: every frame that can be in flight has its own slot */
	enc->pool_size = (uint32_t)config->frameIntervalP + config->rcParams.lookaheadDepth + 5;
	/* With bf 2 and a look-ahead depth of 8 the pool is 3 + 8 + 5 = 16 slots and the delay 15, one
	   less than the pool. */
	enc->output_delay = enc->pool_size - 1;

	/* 14. */
	nvenc_log(LOG_INFO, enc,
		  "settings:\n"
		  "\trate_control: %s\n"
		  "\tbitrate:      %d\n"
		  "\tcqp:          %d\n"
		  "\tkeyint:       %d\n"
		  "\tpreset:       %s\n"
		  "\tprofile:      %s\n"
		  "\twidth:        %d\n"
		  "\theight:       %d\n"
		  "\t2-pass:       %s\n"
		  "\tb-frames:     %d\n"
		  "\tlookahead:    %s\n"
		  "\tpsycho_aq:    %s\n",
		  rc, bitrate, cqp, (int)gop, preset, profile, (int)enc->width, (int)enc->height,
		  bool_text(choice.two_pass), bf, bool_text(lookahead), bool_text(psycho_aq));
	return true;
}

void *nvenc_create(obs_data_t *settings, obs_encoder_t *encoder)
{
	NV_ENCODE_API_FUNCTION_LIST init = {.version = NV_ENCODE_API_FUNCTION_LIST_VER};
	/* Zeroed memory, so wherever creation stops, nvenc_destroy sees null in the fields not yet
	   set. */
	struct nvenc_encoder *enc = bzalloc(sizeof(*enc));
	enc->encoder = encoder;
	enc->first_packet = true;

	/* The device is always made on the first adapter. */
	if (obs_data_get_int(settings, "gpu") != 0)
		goto reroute;
	/* The session is set up for the host's own output size and textures, so an encoder that needs
	   scaled frames goes to the fallback. */
	if (obs_encoder_scaling_enabled(encoder))
		goto reroute;
	/* Without NV12 textures on the GPU there is nothing this encoder could take as input. */
	if (!obs_nv12_tex_active())
		goto reroute;
	if (!init_nvenc())
		goto reroute;
	if (nvenc_log_failure(enc, "nvenc_create", "nv_create_instance(&init)",
			      nv_create_instance(&init)))
		goto reroute;
	if (!init_d3d11(enc))
		goto reroute;
	if (!init_session(enc))
		goto reroute;
	if (!init_encoder(enc, settings))
		goto reroute;
	if (!nv_bitstream_init(enc))
		goto reroute;
	if (!nv_texture_init(enc))
		goto reroute;
	return enc;

reroute:
	/* The partial instance is destroyed before the fallback is created, so the two do not exist
	   side by side. The fallback's result is returned unchanged, as the encoder's data. */
	nvenc_destroy(enc);
	return obs_encoder_create_rerouted(encoder, NVENC_FALLBACK_ID);
}
