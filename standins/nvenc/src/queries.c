/* The software NVENC driver's answers to what a client may ask before it
 * configures a session (the codecs, presets, profiles and input formats it
 * has), and the operations of the function list it does not serve: input
 * buffers in its own memory, motion estimation only, CUDA streams,
 * statistics and the presets P1 to P7 with tunings. Those answer
 * NV_ENC_ERR_UNIMPLEMENTED, so that a client calling one learns it at once
 * instead of through a null entry. */
#include "config.h"
#include "driver.h"
#include "queries.h"
#include "session.h"

/* The checks every query makes: an injected failure, the session, the
 * codec asked about (none for the list of codecs). */
static NVENCSTATUS check_query(const char *name, void *encoder, const GUID *codec)
{
	NVENCSTATUS status = driver_injected_failure(name);
	if (status != NV_ENC_SUCCESS)
		return status;
	if (!session_known(encoder))
		return NV_ENC_ERR_INVALID_PTR;
	return codec ? config_codec_status(codec) : NV_ENC_SUCCESS;
}

typedef uint32_t (*guid_list)(GUID *out, uint32_t capacity);

/* How many GUIDs `list` has. */
static NVENCSTATUS count_of(const char *name, void *encoder, const GUID *codec, guid_list list,
			    uint32_t *count)
{
	NVENCSTATUS status = check_query(name, encoder, codec);
	if (status != NV_ENC_SUCCESS)
		return status;
	if (!count)
		return NV_ENC_ERR_INVALID_PTR;
	*count = list(NULL, 0);
	return NV_ENC_SUCCESS;
}

/* The GUIDs of `list` that fit the client's array, and how many were
 * written. */
static NVENCSTATUS list_of(const char *name, void *encoder, const GUID *codec, guid_list list,
			   GUID *out, uint32_t capacity, uint32_t *count)
{
	NVENCSTATUS status = check_query(name, encoder, codec);
	if (status != NV_ENC_SUCCESS)
		return status;
	if (!out || !count)
		return NV_ENC_ERR_INVALID_PTR;
	uint32_t all = list(out, capacity);
	*count = all < capacity ? all : capacity;
	return NV_ENC_SUCCESS;
}

static NVENCSTATUS NVENCAPI guid_count(void *encoder, uint32_t *count)
{
	return count_of("nvEncGetEncodeGUIDCount", encoder, NULL, config_codec_guids, count);
}

static NVENCSTATUS NVENCAPI guids(void *encoder, GUID *out, uint32_t capacity, uint32_t *count)
{
	return list_of("nvEncGetEncodeGUIDs", encoder, NULL, config_codec_guids, out, capacity,
		       count);
}

static NVENCSTATUS NVENCAPI profile_count(void *encoder, GUID codec, uint32_t *count)
{
	return count_of("nvEncGetEncodeProfileGUIDCount", encoder, &codec, config_profile_guids,
			count);
}

static NVENCSTATUS NVENCAPI profiles(void *encoder, GUID codec, GUID *out, uint32_t capacity,
				     uint32_t *count)
{
	return list_of("nvEncGetEncodeProfileGUIDs", encoder, &codec, config_profile_guids, out,
		       capacity, count);
}

static NVENCSTATUS NVENCAPI preset_count(void *encoder, GUID codec, uint32_t *count)
{
	return count_of("nvEncGetEncodePresetCount", encoder, &codec, config_preset_guids, count);
}

static NVENCSTATUS NVENCAPI presets(void *encoder, GUID codec, GUID *out, uint32_t capacity,
				    uint32_t *count)
{
	return list_of("nvEncGetEncodePresetGUIDs", encoder, &codec, config_preset_guids, out,
		       capacity, count);
}

/* The driver reads NV12 Direct3D 11 textures only. */
static NVENCSTATUS NVENCAPI format_count(void *encoder, GUID codec, uint32_t *count)
{
	NVENCSTATUS status = check_query("nvEncGetInputFormatCount", encoder, &codec);
	if (status != NV_ENC_SUCCESS)
		return status;
	if (!count)
		return NV_ENC_ERR_INVALID_PTR;
	*count = 1;
	return NV_ENC_SUCCESS;
}

static NVENCSTATUS NVENCAPI formats(void *encoder, GUID codec, NV_ENC_BUFFER_FORMAT *out,
				    uint32_t capacity, uint32_t *count)
{
	NVENCSTATUS status = check_query("nvEncGetInputFormats", encoder, &codec);
	if (status != NV_ENC_SUCCESS)
		return status;
	if (!out || !count)
		return NV_ENC_ERR_INVALID_PTR;
	*count = capacity ? 1 : 0;
	if (capacity)
		out[0] = NV_ENC_BUFFER_FORMAT_NV12;
	return NV_ENC_SUCCESS;
}

/* The operations not served, each with its own signature. */
#define UNSERVED(name, ...)                           \
	static NVENCSTATUS NVENCAPI name(__VA_ARGS__) \
	{                                             \
		return NV_ENC_ERR_UNIMPLEMENTED;      \
	}

UNSERVED(open_session_legacy, void *device, uint32_t type, void **encoder)
UNSERVED(preset_config_ex, void *encoder, GUID codec, GUID preset, NV_ENC_TUNING_INFO tuning,
	 NV_ENC_PRESET_CONFIG *config)
UNSERVED(create_input_buffer, void *encoder, NV_ENC_CREATE_INPUT_BUFFER *params)
UNSERVED(destroy_input_buffer, void *encoder, NV_ENC_INPUT_PTR buffer)
UNSERVED(lock_input_buffer, void *encoder, NV_ENC_LOCK_INPUT_BUFFER *params)
UNSERVED(unlock_input_buffer, void *encoder, NV_ENC_INPUT_PTR buffer)
UNSERVED(encode_stats, void *encoder, NV_ENC_STAT *stats)
UNSERVED(sequence_params, void *encoder, NV_ENC_SEQUENCE_PARAM_PAYLOAD *payload)
UNSERVED(sequence_params_ex, void *encoder, NV_ENC_INITIALIZE_PARAMS *params,
	 NV_ENC_SEQUENCE_PARAM_PAYLOAD *payload)
UNSERVED(invalidate_ref_frames, void *encoder, uint64_t timestamp)
UNSERVED(create_mv_buffer, void *encoder, NV_ENC_CREATE_MV_BUFFER *params)
UNSERVED(destroy_mv_buffer, void *encoder, NV_ENC_OUTPUT_PTR buffer)
UNSERVED(motion_estimation_only, void *encoder, NV_ENC_MEONLY_PARAMS *params)
UNSERVED(set_cuda_streams, void *encoder, NV_ENC_CUSTREAM_PTR input, NV_ENC_CUSTREAM_PTR output)

/* The driver keeps no error texts beyond its statuses. */
static const char *NVENCAPI last_error_string(void *encoder)
{
	return "";
}

void queries_fill_function_list(NV_ENCODE_API_FUNCTION_LIST *list)
{
	list->nvEncGetEncodeGUIDCount = guid_count;
	list->nvEncGetEncodeGUIDs = guids;
	list->nvEncGetEncodeProfileGUIDCount = profile_count;
	list->nvEncGetEncodeProfileGUIDs = profiles;
	list->nvEncGetEncodePresetCount = preset_count;
	list->nvEncGetEncodePresetGUIDs = presets;
	list->nvEncGetInputFormatCount = format_count;
	list->nvEncGetInputFormats = formats;

	list->nvEncOpenEncodeSession = open_session_legacy;
	list->nvEncGetEncodePresetConfigEx = preset_config_ex;
	list->nvEncCreateInputBuffer = create_input_buffer;
	list->nvEncDestroyInputBuffer = destroy_input_buffer;
	list->nvEncLockInputBuffer = lock_input_buffer;
	list->nvEncUnlockInputBuffer = unlock_input_buffer;
	list->nvEncGetEncodeStats = encode_stats;
	list->nvEncGetSequenceParams = sequence_params;
	list->nvEncGetSequenceParamEx = sequence_params_ex;
	list->nvEncInvalidateRefFrames = invalidate_ref_frames;
	list->nvEncCreateMVBuffer = create_mv_buffer;
	list->nvEncDestroyMVBuffer = destroy_mv_buffer;
	list->nvEncRunMotionEstimationOnly = motion_estimation_only;
	list->nvEncSetIOCudaStreams = set_cuda_streams;
	list->nvEncGetLastErrorString = last_error_string;
}
