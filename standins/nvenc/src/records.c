/* The version words and sizes of the records the software NVENC driver
 * knows: those of the API its header declares. */
#include "records.h"

#include "driver.h"

struct record_layout {
	uint32_t version;
	size_t size;
};

/* The initialiser is positional, so its two values must stay in the order of the members of
   record_layout. */
#define LAYOUT(kind, type, version) [kind] = {version, sizeof(type)}

/* Indexed by record_kind. A kind added without a LAYOUT line would get version 0 and size 0, and
   record_check would then accept a version word of 0 for it. */
static const struct record_layout layouts[RECORD_KINDS] = {
	LAYOUT(RECORD_FUNCTION_LIST, NV_ENCODE_API_FUNCTION_LIST, NV_ENCODE_API_FUNCTION_LIST_VER),
	LAYOUT(RECORD_OPEN_SESSION_EX_PARAMS, NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS,
	       NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER),
	LAYOUT(RECORD_CAPS_PARAM, NV_ENC_CAPS_PARAM, NV_ENC_CAPS_PARAM_VER),
	LAYOUT(RECORD_PRESET_CONFIG, NV_ENC_PRESET_CONFIG, NV_ENC_PRESET_CONFIG_VER),
	LAYOUT(RECORD_CONFIG, NV_ENC_CONFIG, NV_ENC_CONFIG_VER),
	LAYOUT(RECORD_INITIALIZE_PARAMS, NV_ENC_INITIALIZE_PARAMS, NV_ENC_INITIALIZE_PARAMS_VER),
	LAYOUT(RECORD_RECONFIGURE_PARAMS, NV_ENC_RECONFIGURE_PARAMS, NV_ENC_RECONFIGURE_PARAMS_VER),
	LAYOUT(RECORD_CREATE_BITSTREAM_BUFFER, NV_ENC_CREATE_BITSTREAM_BUFFER,
	       NV_ENC_CREATE_BITSTREAM_BUFFER_VER),
	LAYOUT(RECORD_EVENT_PARAMS, NV_ENC_EVENT_PARAMS, NV_ENC_EVENT_PARAMS_VER),
	LAYOUT(RECORD_REGISTER_RESOURCE, NV_ENC_REGISTER_RESOURCE, NV_ENC_REGISTER_RESOURCE_VER),
	LAYOUT(RECORD_MAP_INPUT_RESOURCE, NV_ENC_MAP_INPUT_RESOURCE, NV_ENC_MAP_INPUT_RESOURCE_VER),
	LAYOUT(RECORD_PIC_PARAMS, NV_ENC_PIC_PARAMS, NV_ENC_PIC_PARAMS_VER),
	LAYOUT(RECORD_LOCK_BITSTREAM, NV_ENC_LOCK_BITSTREAM, NV_ENC_LOCK_BITSTREAM_VER),
};

/* `kind` indexes the table unchecked, so it must be below RECORD_KINDS. `size` must not be null:
   it is written first, so a refused record leaves 0 there. */
NVENCSTATUS record_check(enum record_kind kind, uint32_t version, size_t *size)
{
	*size = 0;
	/* Tested before the table, so a driver_version() set low enough refuses even a version word
	   the table holds. */
	if (nvenc_driver_version_of_api(version) > driver_version())
		return NV_ENC_ERR_INVALID_VERSION;
	if (version != layouts[kind].version)
		return NV_ENC_ERR_INVALID_VERSION;
	*size = layouts[kind].size;
	return NV_ENC_SUCCESS;
}

/* Stops at the first non-zero byte; a `size` of 0 answers true without reading `p`. */
bool record_zero(const void *p, size_t size)
{
	const unsigned char *bytes = p;
	for (size_t i = 0; i < size; i++)
		if (bytes[i])
			return false;
	return true;
}
