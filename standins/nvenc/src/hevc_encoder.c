/* libx265 behind the software NVENC driver. */
#include "hevc_encoder.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <x265.h>

struct hevc_encoder {
	const x265_api *api;
	struct hevc_settings settings;
	x265_encoder *encoder;
	x265_param *param;
	x265_picture *picture;
	uint32_t width, height;
	uint64_t pictures_in; /* pictures the open libx265 instance took */
	bool flushed;
};

static int x265_type(enum hevc_picture_type type)
{
	switch (type) {
	case HEVC_PICTURE_IDR:
		return X265_TYPE_IDR;
	case HEVC_PICTURE_I:
		return X265_TYPE_I;
	case HEVC_PICTURE_P:
		return X265_TYPE_P;
	case HEVC_PICTURE_B:
		return X265_TYPE_B;
	}
	return X265_TYPE_AUTO;
}

static enum hevc_picture_type picture_type(int x265_slice_type)
{
	switch (x265_slice_type) {
	case X265_TYPE_IDR:
		return HEVC_PICTURE_IDR;
	case X265_TYPE_I:
		return HEVC_PICTURE_I;
	case X265_TYPE_B:
	case X265_TYPE_BREF:
		return HEVC_PICTURE_B;
	default:
		return HEVC_PICTURE_P;
	}
}

/* libx265 needs a look-ahead longer than the B run. */
static int lookahead_for(int bframes, int lookahead)
{
	/* With 4 B-frames a depth of 0 or 4 becomes 5, while 10 stays 10; without B-frames the depth
	   is kept, 0 included. */
	return bframes > 0 && lookahead <= bframes ? bframes + 1 : lookahead;
}

int hevc_encoder_delay(int bframes, int lookahead)
{
	lookahead = lookahead_for(bframes, lookahead);
	if (!bframes && !lookahead)
		return 0;
	/* With 4 B-frames and no look-ahead asked for this is 5 + 4 + 3 = 12. The session fits its
	   B-frames to the client's buffers by this number, so it must stay in step with
	   apply_settings. */
	return lookahead + bframes + 3;
}

static void apply_settings(x265_param *p, const struct hevc_settings *s)
{
	p->logLevel = X265_LOG_ERROR;
	p->sourceWidth = (int)s->width;
	p->sourceHeight = (int)s->height;
	p->fpsNum = s->fps_num;
	p->fpsDenom = s->fps_den;
	p->internalCsp = X265_CSP_I420;

	/* The driver decides every picture type itself: fixed mini-GOPs, no
	 * scene cuts, IDRs only where it asks for them. One frame thread keeps
	 * the encoder's delay at its minimum. libx265 codes an I picture it is
	 * told to make as a random access point (a keyframe) only once
	 * keyframeMin pictures have passed since the last one: then as a CRA
	 * picture with open GOPs, else as an IDR picture; before that as a
	 * plain intra picture (TRAIL_R). */
	p->frameNumThreads = 1;
	p->bframes = s->bframes;
	p->bFrameAdaptive = X265_B_ADAPT_NONE;
	p->bBPyramid = 0;
	p->scenecutThreshold = 0;
	p->keyframeMax = -1;
	switch (s->intra_coding) {
	case HEVC_INTRA_NONE:
		p->bOpenGOP = 0;
		p->keyframeMin = 0;
		break;
	case HEVC_INTRA_CRA:
		p->bOpenGOP = 1;
		p->keyframeMin = 1;
		break;
	case HEVC_INTRA_TRAIL:
		p->bOpenGOP = 0;
		p->keyframeMin = INT32_MAX; /* libx265 caps it; no I is a keyframe */
		break;
	}
	p->lookaheadDepth = lookahead_for(s->bframes, s->lookahead);

	p->bRepeatHeaders = s->repeat_headers;
	p->bAnnexB = 1;

	if (s->lossless) {
		p->bLossless = 1;
	} else if (s->rate_control == HEVC_RC_CONSTANT_QP) {
		p->rc.rateControlMode = X265_RC_CQP;
		p->rc.qp = s->qp_p;
		/* x265 derives the I and B quantisers from factors:
		 * qp(I) = qp(P) - 6 log2(ipFactor). */
		p->rc.ipFactor = exp2((s->qp_p - s->qp_intra) / 6.0);
		p->rc.pbFactor = exp2((s->qp_b - s->qp_p) / 6.0);
	} else {
		p->rc.rateControlMode = X265_RC_ABR;
		p->rc.bitrate = (int)s->bitrate_kbps;
		if (s->max_bitrate_kbps) {
			p->rc.vbvMaxBitrate = (int)s->max_bitrate_kbps;
			p->rc.vbvBufferSize = (int)s->vbv_kbits;
		}
	}
	p->rc.aqMode = s->adaptive_quantisation ? X265_AQ_VARIANCE : X265_AQ_NONE;
	p->rc.cuTree = s->temporal_quantisation && p->lookaheadDepth > 0;
	p->bEmitHRDSEI = s->hrd_sei && p->rc.vbvBufferSize > 0;

	p->vui.bEnableVideoSignalTypePresentFlag = s->signal_type;
	p->vui.videoFormat = s->video_format;
	p->vui.bEnableVideoFullRangeFlag = s->full_range;
	p->vui.bEnableColorDescriptionPresentFlag = s->colour_description;
	p->vui.colorPrimaries = s->colour_primaries;
	p->vui.transferCharacteristics = s->transfer;
	p->vui.matrixCoeffs = s->matrix;
}

static void close_codec(struct hevc_encoder *enc)
{
	if (enc->picture)
		enc->api->picture_free(enc->picture);
	if (enc->encoder)
		enc->api->encoder_close(enc->encoder);
	if (enc->param)
		enc->api->param_free(enc->param);
	enc->picture = NULL;
	enc->encoder = NULL;
	enc->param = NULL;
}

static bool open_codec(struct hevc_encoder *enc)
{
	const x265_api *api = enc->api;
	const struct hevc_settings *s = &enc->settings;
	enc->param = api->param_alloc();
	if (!enc->param || api->param_default_preset(enc->param, s->speed, NULL) < 0)
		return false;
	apply_settings(enc->param, s);
	if (api->param_apply_profile(enc->param, s->profile) < 0)
		return false;
	enc->encoder = api->encoder_open(enc->param);
	if (!enc->encoder)
		return false;
	enc->picture = api->picture_alloc();
	if (!enc->picture)
		return false;
	api->picture_init(enc->param, enc->picture);
	enc->pictures_in = 0;
	return true;
}

struct hevc_encoder *hevc_encoder_open(const struct hevc_settings *s)
{
	const x265_api *api = x265_api_get(s->bit_depth);
	if (!api)
		return NULL;

	struct hevc_encoder *enc = calloc(1, sizeof(*enc));
	if (!enc)
		return NULL;
	enc->api = api;
	enc->settings = *s;
	enc->width = s->width;
	enc->height = s->height;
	if (!open_codec(enc)) {
		hevc_encoder_close(enc);
		return NULL;
	}
	return enc;
}

static void deliver(x265_nal *nals, uint32_t count, x265_picture *out_pic, hevc_output_fn out,
		    void *param)
{
	if (!count)
		return;
	/* The payloads of one access unit are consecutive in memory. */
	size_t size = 0;
	for (uint32_t i = 0; i < count; i++)
		size += nals[i].sizeBytes;
	/* Timestamp and type come from the output picture, because with B-frames or look-ahead it is
	   not the one just submitted. */
	out(param, nals[0].payload, size, out_pic->pts, picture_type(out_pic->sliceType));
}

/* Gives libx265 one picture (none: the end of the stream) and delivers what
 * comes out; answers libx265's result (1 a picture out, 0 none, < 0 an
 * error). */
static int encode_one(struct hevc_encoder *enc, x265_picture *in, hevc_output_fn out, void *param)
{
	x265_picture out_pic;
	enc->api->picture_init(enc->param, &out_pic);
	x265_nal *nals = NULL;
	uint32_t count = 0;
	int r = enc->api->encoder_encode(enc->encoder, &nals, &count, in, &out_pic);
	if (r > 0)
		deliver(nals, count, &out_pic, out, param);
	return r;
}

static bool drain(struct hevc_encoder *enc, hevc_output_fn out, void *param)
{
	int r;
	while ((r = encode_one(enc, NULL, out, param)) > 0)
		;
	return r == 0;
}

bool hevc_encoder_encode(struct hevc_encoder *enc, const uint8_t *i420, int64_t pts,
			 enum hevc_picture_type type, hevc_output_fn out, void *param)
{
	if (enc->flushed)
		return false;
	if (type == HEVC_PICTURE_IDR && enc->pictures_in &&
	    enc->settings.intra_coding == HEVC_INTRA_CRA) {
		/* With open GOPs libx265 codes every keyframe after the first as
		 * a CRA picture: a new instance starts with an IDR picture. */
		if (!drain(enc, out, param))
			return false;
		close_codec(enc);
		if (!open_codec(enc))
			return false;
	}
	x265_picture *pic = enc->picture;
	size_t luma = (size_t)enc->width * enc->height;
	pic->planes[0] = (void *)i420;
	pic->planes[1] = (void *)(i420 + luma);
	pic->planes[2] = (void *)(i420 + luma + luma / 4);
	pic->stride[0] = (int)enc->width;
	pic->stride[1] = pic->stride[2] = (int)enc->width / 2;
	pic->bitDepth = 8;
	pic->colorSpace = X265_CSP_I420;
	pic->pts = pts;
	pic->sliceType = x265_type(type);
	if (encode_one(enc, pic, out, param) < 0)
		return false;
	enc->pictures_in++;
	return true;
}

bool hevc_encoder_flush(struct hevc_encoder *enc, hevc_output_fn out, void *param)
{
	enc->flushed = true;
	return drain(enc, out, param);
}

void hevc_encoder_close(struct hevc_encoder *enc)
{
	if (!enc)
		return;
	close_codec(enc);
	free(enc);
}
