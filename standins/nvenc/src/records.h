/* The records a client passes to the software NVENC driver, checked as a
 * driver checks them: by the version word each record carries. */
#pragma once

#include "nvenc_sdk.h"

#include <stdbool.h>
#include <stddef.h>

enum record_kind {
	RECORD_FUNCTION_LIST,
	RECORD_OPEN_SESSION_EX_PARAMS,
	RECORD_CAPS_PARAM,
	RECORD_PRESET_CONFIG,
	RECORD_CONFIG,
	RECORD_INITIALIZE_PARAMS,
	RECORD_RECONFIGURE_PARAMS,
	RECORD_CREATE_BITSTREAM_BUFFER,
	RECORD_EVENT_PARAMS,
	RECORD_REGISTER_RESOURCE,
	RECORD_MAP_INPUT_RESOURCE,
	RECORD_PIC_PARAMS,
	RECORD_LOCK_BITSTREAM,
	RECORD_KINDS
};

/* A version word names an API version and the record's revision in it, and
 * so the record's layout and size. This driver knows the layouts of one API
 * version, the one its header declares: a record carrying another version
 * word is refused with NV_ENC_ERR_INVALID_VERSION (a record of an API newer
 * than the driver reports, whatever its layout, is refused by every driver).
 * Answers NV_ENC_SUCCESS and the record's size for a version word it knows. */
NVENCSTATUS record_check(enum record_kind kind, uint32_t version, size_t *size);

/* Whether `size` bytes from `p` are all zero (the reserved members a client
 * must leave zero). */
bool record_zero(const void *p, size_t size);
