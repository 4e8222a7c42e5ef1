/* The software NVENC driver's state shared by its source files: what tests
 * configure (quarn_nvenc_control.h), injected failures, session records. */
#pragma once

#include "nvenc_sdk.h"
#include "quarn_nvenc_control.h"

#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))

/* The status an injected failure makes `operation` answer now, or
 * NV_ENC_SUCCESS. */
NVENCSTATUS driver_injected_failure(const char *operation);

uint32_t driver_version(void);
/* Whether workers are held (quarn_nvenc_hold_workers). */
bool driver_workers_held(void);
int driver_cap(int cap);
/* The presets' look-ahead depth set by quarn_nvenc_set_preset_lookahead_depth,
 * or -1 for the presets' own. */
int driver_preset_lookahead_depth(void);
/* The least time a worker spends on a picture, in milliseconds
 * (quarn_nvenc_set_picture_time). */
unsigned driver_picture_time(void);

/* The intra pictures the driver decides between IDR pictures
 * (quarn_nvenc_set_intra_pictures): their period, 0 for the configuration's
 * own, and how they are coded. */
unsigned driver_intra_period(void);
enum quarn_nvenc_intra_coding driver_intra_coding(void);

/* Session records: a new one is added per opened session. */
size_t driver_record_add(void);
/* Locks the record table and answers the record (unlock with
 * driver_record_unlock). */
struct quarn_nvenc_record *driver_record_lock(size_t index);
void driver_record_unlock(void);
