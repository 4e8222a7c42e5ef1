/* Configuration and inspection of the software NVENC driver (not part of the
 * platform interface: tests and tools use it to simulate a driver and to see
 * what a client asked of it).
 *
 * Environment, read at each call that needs it unless overridden here:
 *   QUARN_NVENC_DRIVER_VERSION  highest API version, major * 16 + minor
 *                               (default that of the header, 0xB1 for 11.1),
 *                               e.g. "0x80"; the driver knows the records of
 *                               the header's API only
 *   QUARN_NVENC_CAPS            capability values, "20=0,37=1,38=1"
 *                               (20 dynamic bitrate change, 37 look-ahead,
 *                               38 temporal AQ; all 1 by default)
 *   QUARN_NVENC_INTRA_PERIOD    N: the driver decides an intra picture every
 *                               N pictures between its IDR pictures, as a
 *                               driver inserting I pictures at scene cuts
 *                               does (default: only where the configuration's
 *                               GOP is shorter than its IDR period)
 *   QUARN_NVENC_INTRA_CODING    how those pictures are coded, each reported
 *                               as NV_ENC_PIC_TYPE_I: "cra" (default), CRA
 *                               pictures with open GOPs (the B-frames shown
 *                               before one are RASL pictures); "trail",
 *                               trailing pictures with intra slices only, no
 *                               random access points */
#pragma once

#include "nvenc_sdk.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 returns to the environment / default. */
void quarn_nvenc_set_driver_version(uint32_t version);

/* Overrides one capability value; quarn_nvenc_reset_caps returns to the
 * environment / defaults. */
void quarn_nvenc_set_cap(int cap, int value);
void quarn_nvenc_reset_caps(void);

/* Makes the named operation ("NvEncodeAPICreateInstance",
 * "nvEncOpenEncodeSessionEx", "nvEncEncodePicture", ...) answer `status`
 * after `successes` more successful calls, and on every call after that. */
void quarn_nvenc_fail(const char *operation, NVENCSTATUS status, unsigned successes);
void quarn_nvenc_clear_failures(void);

/* Holds every session's worker before its next job while `held` is true:
 * pictures submitted meanwhile are neither read nor encoded until the hold
 * ends, which shows what a client does with a picture the encoder has not
 * read yet. */
void quarn_nvenc_hold_workers(bool held);

/* Makes the presets declare this look-ahead depth (they leave look-ahead
 * off); a negative depth returns to the presets' own, which lets the
 * driver's libx265 fit any B-frame count it offers into a client's pool. */
void quarn_nvenc_set_preset_lookahead_depth(int depth);

enum quarn_nvenc_intra_coding {
	QUARN_NVENC_INTRA_CRA,
	QUARN_NVENC_INTRA_TRAIL,
};

/* Makes sessions initialised or reconfigured from now on decide an intra
 * picture every `period` pictures between IDR pictures, coded as `coding`
 * says (QUARN_NVENC_INTRA_PERIOD, QUARN_NVENC_INTRA_CODING); a negative
 * period returns to the environment. */
void quarn_nvenc_set_intra_pictures(int period, enum quarn_nvenc_intra_coding coding);

/* Makes every picture take at least this long on a session's worker, as on
 * a slower GPU (0, the default, adds nothing): a picture then completes
 * well after the call that submitted it, so a client that takes an output
 * before its completion event is signalled is caught every time. */
void quarn_nvenc_set_picture_time(unsigned milliseconds);

/* What one encode session was asked and did, kept after the session ends. */
struct quarn_nvenc_record {
	bool open;        /* the session is still alive */
	bool initialized; /* nvEncInitializeEncoder succeeded */
	/* as passed to nvEncInitializeEncoder (encodeConfig cleared; the
	 * configuration it pointed to is in `config`) */
	NV_ENC_INITIALIZE_PARAMS params;
	NV_ENC_CONFIG config;
	uint32_t reconfigurations;
	NV_ENC_RECONFIGURE_PARAMS last_reconfigure; /* encodeConfig cleared */
	NV_ENC_CONFIG last_reconfigure_config;
	uint32_t pictures;      /* pictures accepted for encoding */
	uint32_t held_back;     /* of those, answered NV_ENC_ERR_NEED_MORE_INPUT */
	uint32_t end_of_stream; /* end-of-stream pictures */
	uint32_t idr_pictures;  /* pictures decided as IDR */
	/* pictures decided as intra pictures that are not IDR, and how they
	 * were coded */
	uint32_t intra_pictures;
	enum quarn_nvenc_intra_coding intra_coding;
	/* consecutive B-frames coded: the configured number, or fewer when
	 * libx265 would hold more pictures than the client's buffers allow */
	uint32_t coded_bframes;
	/* encoder restarts because a client in synchronous mode waited in
	 * nvEncLockBitstream for a picture that the encoder still held and no
	 * more input was coming */
	uint32_t restarts;
	/* blocking nvEncLockBitstream calls, in asynchronous mode, on an output
	 * whose picture was not complete: the client did not wait for the
	 * buffer's completion event (answered NV_ENC_ERR_INVALID_CALL) */
	uint32_t early_locks;
	/* objects alive at this moment (when the session ends: those the
	 * client had not released before destroying it) */
	uint32_t buffers, events, registrations, mapped;
};

size_t quarn_nvenc_record_count(void);
bool quarn_nvenc_get_record(size_t index, struct quarn_nvenc_record *record);

#ifdef __cplusplus
}
#endif
