/* What a client may ask the software NVENC driver before it configures a
 * session, and the operations it does not serve (queries.c). */
#pragma once

#include "nvenc_sdk.h"

/* The queries (codec, preset, profile GUIDs, input formats) and the
 * operations answered NV_ENC_ERR_UNIMPLEMENTED, filled into the client's
 * function list. */
void queries_fill_function_list(NV_ENCODE_API_FUNCTION_LIST *list);
