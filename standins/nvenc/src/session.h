/* Encode sessions of the software NVENC driver (session.c). */
#pragma once

#include "nvenc_sdk.h"

#include <stdbool.h>

/* Whether the handle is an open session of this driver. */
bool session_known(void *handle);

/* The session operations, filled into the client's function list. */
void session_fill_function_list(NV_ENCODE_API_FUNCTION_LIST *list);
