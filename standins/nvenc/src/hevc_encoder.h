/* The HEVC encoder behind the software NVENC driver: libx265 with the
 * picture types decided by the driver. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum hevc_picture_type {
	HEVC_PICTURE_IDR,
	HEVC_PICTURE_I,
	HEVC_PICTURE_P,
	HEVC_PICTURE_B,
};

/* How pictures the driver decides as intra pictures between IDR pictures
 * are coded. */
enum hevc_intra_coding {
	/* none are decided: closed GOPs from IDR to IDR */
	HEVC_INTRA_NONE,
	/* as CRA pictures with open GOPs: the B-frames shown before one refer
	 * to it and to the pictures before it (RASL pictures) */
	HEVC_INTRA_CRA,
	/* as trailing pictures with intra slices only (TRAIL_R): no random
	 * access points, though the driver reports them as I pictures */
	HEVC_INTRA_TRAIL,
};

enum hevc_rate_control {
	HEVC_RC_CONSTANT_QP,
	HEVC_RC_AVERAGE
};

struct hevc_settings {
	uint32_t width, height;
	uint32_t fps_num, fps_den;
	const char *speed; /* libx265 preset name */
	int bit_depth;     /* 8 or 10 */
	const char *profile;
	int bframes;
	int lookahead;
	enum hevc_intra_coding intra_coding;
	enum hevc_rate_control rate_control;
	bool lossless;
	int qp_intra, qp_p, qp_b;
	uint32_t bitrate_kbps, max_bitrate_kbps, vbv_kbits;
	bool adaptive_quantisation, temporal_quantisation;
	bool repeat_headers;
	bool hrd_sei;
	bool signal_type, full_range, colour_description;
	int video_format, colour_primaries, transfer, matrix;
};

/* One encoded picture: Annex-B bytes, in encode order. */
typedef void (*hevc_output_fn)(void *param, const uint8_t *data, size_t size, int64_t pts,
			       enum hevc_picture_type type);

struct hevc_encoder;

/* How many pictures libx265 takes in before it gives out the first one (and
 * then one per picture in) with this many consecutive B-frames and this
 * look-ahead depth: its look-ahead, longer than the B run, the B run, and
 * three pictures of pipeline; none without either. */
int hevc_encoder_delay(int bframes, int lookahead);

/* Null when libx265 refuses the settings. */
struct hevc_encoder *hevc_encoder_open(const struct hevc_settings *settings);

/* Encodes one 8-bit I420 picture of the opened size with the given type;
 * answers false on an encoder error. Outputs go to `out`. With open GOPs an
 * IDR picture after the first gives out every picture still held first (a
 * new coded video sequence begins). */
bool hevc_encoder_encode(struct hevc_encoder *enc, const uint8_t *i420, int64_t pts,
			 enum hevc_picture_type type, hevc_output_fn out, void *param);

/* Delivers every picture still held, then the encoder accepts no more
 * pictures (close it). */
bool hevc_encoder_flush(struct hevc_encoder *enc, hevc_output_fn out, void *param);

void hevc_encoder_close(struct hevc_encoder *enc);

#ifdef __cplusplus
}
#endif
