/* Encode sessions of the software NVENC driver.
 *
 * A session is bound to a Direct3D 11 device. Pictures arrive as registered
 * NV12 textures; the driver decides each one's picture type (fixed mini-GOPs
 * of B-frames between anchors, IDRs at the configured period and where
 * forced) and queues it for a worker thread, which reads the texture back
 * through a staging texture, as late as the hardware would (when it encodes
 * the picture, not inside the client's call), and runs libx265. Output
 * buffers receive the pictures in encode order, in the order the client
 * submitted them: with B-frames the buffer of a held-back picture receives
 * the anchor coded before it, so pictures complete out of display order. A
 * picture decided as a B-frame is answered NV_ENC_ERR_NEED_MORE_INPUT: it is
 * held back until the next reference picture arrives.
 *
 * Each buffer's completion event is reset on submission and signalled by
 * the worker when its picture is complete, never inside the client's call.
 * In asynchronous mode that event is the client's only word that the
 * picture is ready: locking with doNotWait before it answers
 * NV_ENC_ERR_LOCK_BUSY, and a blocking lock before it is a client error,
 * answered NV_ENC_ERR_INVALID_CALL and counted (early_locks). In
 * synchronous mode a blocking lock waits for the picture.
 *
 * The hardware holds as many pictures as it has B-frames (and its look-ahead
 * depth); libx265 holds more (hevc_encoder_delay). A client sizes its pool of
 * output buffers from the configuration and fetches each picture that many
 * submissions after its frame; the presets declare a look-ahead depth that
 * makes room for libx265's extra pictures (config.c), so every B-frame count
 * offered is coded as asked. Should a client's pool be smaller still, the
 * driver codes as many consecutive B-frames as let libx265's delay fit it
 * (fit_bframes). Should a synchronous client still wait for a picture that
 * the encoder holds while no further input is queued, the driver flushes the
 * encoder so that the wait ends, and the next picture starts a new coded
 * video sequence with an IDR (counted as a restart). */
#include "completion_event.h"
#include "config.h"
#include "d3d11_api.h"
#include "driver.h"
#include "hevc_encoder.h"
#include "records.h"
#include "session.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum buffer_state {
	BUFFER_IDLE,    /* nothing submitted, or unlocked after use */
	BUFFER_PENDING, /* a picture is on its way into it */
	BUFFER_READY,   /* holds a complete picture */
	BUFFER_FAILED,  /* the encoder failed on its picture */
};

struct session;

struct buffer {
	enum buffer_state state;
	bool locked;
	uint8_t *data;
	size_t size, capacity;
	int64_t pts;
	enum hevc_picture_type type;
	uint32_t frame_idx;
	void *event;
	struct buffer *next_pending;
};

struct registration {
	ID3D11Texture2D *texture;
	uint32_t width, height;
	bool mapped;
	/* handed to the client as the mapped input */
	struct registration *mapping;
};

enum job_kind {
	JOB_FRAME,
	JOB_FLUSH,
	JOB_END_OF_STREAM,
	JOB_RECONFIGURE
};

struct job {
	enum job_kind kind;
	ID3D11Texture2D *texture; /* the frame's input, read by the worker */
	uint32_t width, height;   /* its size (the session's picture size) */
	int64_t pts;
	enum hevc_picture_type type;
	void *event;
	struct hevc_settings settings;
	struct job *next;
};

struct ptr_list {
	void **items;
	size_t count, capacity;
};

struct session {
	size_t record;
	ID3D11Device *device;
	ID3D11DeviceContext *context;
	ID3D11Texture2D *staging;

	bool initialized;
	NV_ENC_INITIALIZE_PARAMS params;
	NV_ENC_CONFIG config;

	struct ptr_list buffers, registrations, events;

	/* picture type decision (client side, under lock) */
	uint32_t idr_period;
	uint32_t intra_period; /* intra pictures between IDR pictures; 0: none */
	enum hevc_intra_coding intra_coding;
	int bframes; /* consecutive B-frames coded */
	bool fitted; /* bframes fitted to the client's pool of buffers */
	uint64_t since_idr;
	bool restart;
	uint32_t frame_idx;

	pthread_t thread;
	bool thread_started;
	pthread_mutex_t lock;
	pthread_cond_t changed;
	struct job *jobs_head, *jobs_tail;
	struct buffer *pending_head, *pending_tail;
	bool busy, stopping;
	void *running_event; /* the event of the job the worker runs now */

	/* worker side */
	struct hevc_encoder *encoder;
	struct hevc_settings active;
};

/* ---------------------------------------------------------------------- */
/* Small helpers */

static bool list_add(struct ptr_list *list, void *item)
{
	if (list->count == list->capacity) {
		size_t capacity = list->capacity ? list->capacity * 2 : 8;
		void **grown = realloc(list->items, capacity * sizeof(void *));
		if (!grown)
			return false;
		list->items = grown;
		list->capacity = capacity;
	}
	list->items[list->count++] = item;
	return true;
}

static bool list_contains(const struct ptr_list *list, const void *item)
{
	for (size_t i = 0; i < list->count; i++)
		if (list->items[i] == item)
			return true;
	return false;
}

static bool list_remove(struct ptr_list *list, const void *item)
{
	for (size_t i = 0; i < list->count; i++) {
		if (list->items[i] == item) {
			list->items[i] = list->items[--list->count];
			return true;
		}
	}
	return false;
}

/* Sessions alive in the process, so that handles can be checked. */
static pthread_mutex_t sessions_lock = PTHREAD_MUTEX_INITIALIZER;
static struct ptr_list sessions;

static struct session *session_from(void *handle)
{
	pthread_mutex_lock(&sessions_lock);
	bool known = handle && list_contains(&sessions, handle);
	pthread_mutex_unlock(&sessions_lock);
	return known ? handle : NULL;
}

bool session_known(void *handle)
{
	return session_from(handle) != NULL;
}

static void update_counts(struct session *s)
{
	size_t mapped = 0;
	for (size_t i = 0; i < s->registrations.count; i++)
		mapped += ((struct registration *)s->registrations.items[i])->mapped;
	struct quarn_nvenc_record *r = driver_record_lock(s->record);
	r->buffers = (uint32_t)s->buffers.count;
	r->events = (uint32_t)s->events.count;
	r->registrations = (uint32_t)s->registrations.count;
	r->mapped = (uint32_t)mapped;
	driver_record_unlock();
}

#define CHECK_FAILURE(name)                                           \
	do {                                                          \
		NVENCSTATUS injected = driver_injected_failure(name); \
		if (injected != NV_ENC_SUCCESS)                       \
			return injected;                              \
	} while (0)

#define CHECK_SESSION(s, handle)                  \
	struct session *s = session_from(handle); \
	if (!s)                                   \
	return NV_ENC_ERR_INVALID_PTR

/* The record's version word, as every operation checks it first. */
#define CHECK_RECORD(kind, record)                                                    \
	do {                                                                          \
		size_t size_;                                                         \
		NVENCSTATUS version_ = record_check(kind, (record)->version, &size_); \
		if (version_ != NV_ENC_SUCCESS)                                       \
			return version_;                                              \
	} while (0)

static void free_job(struct job *job)
{
	if (job->texture)
		job->texture->lpVtbl->Release(job->texture);
	free(job);
}

static void push_job(struct session *s, struct job *job)
{
	job->next = NULL;
	if (s->jobs_tail)
		s->jobs_tail->next = job;
	else
		s->jobs_head = job;
	s->jobs_tail = job;
	pthread_cond_broadcast(&s->changed);
}

/* ---------------------------------------------------------------------- */
/* Worker */

/* Reads the texture back and converts it to I420 (worker side: the staging
 * texture is the worker's). */
static uint8_t *read_picture(struct session *s, ID3D11Texture2D *texture, uint32_t w, uint32_t h)
{
	uint8_t *pixels = malloc((size_t)w * h * 3 / 2);
	if (!pixels)
		return NULL;

	ID3D11DeviceContext *ctx = s->context;
	ctx->lpVtbl->CopyResource(ctx, (ID3D11Resource *)s->staging, (ID3D11Resource *)texture);
	D3D11_MAPPED_SUBRESOURCE map;
	if (FAILED(ctx->lpVtbl->Map(ctx, (ID3D11Resource *)s->staging, 0, D3D11_MAP_READ, 0,
				    &map))) {
		free(pixels);
		return NULL;
	}
	const uint8_t *src = map.pData;
	for (uint32_t y = 0; y < h; y++)
		memcpy(pixels + (size_t)y * w, src + (size_t)y * map.RowPitch, w);
	uint8_t *u = pixels + (size_t)w * h;
	uint8_t *v = u + (size_t)w * h / 4;
	const uint8_t *uv = src + (size_t)h * map.RowPitch;
	for (uint32_t y = 0; y < h / 2; y++) {
		const uint8_t *row = uv + (size_t)y * map.RowPitch;
		for (uint32_t x = 0; x < w / 2; x++) {
			u[(size_t)y * (w / 2) + x] = row[2 * x];
			v[(size_t)y * (w / 2) + x] = row[2 * x + 1];
		}
	}
	ctx->lpVtbl->Unmap(ctx, (ID3D11Resource *)s->staging, 0);
	return pixels;
}

/* Fails every buffer still waiting for a picture. Called locked. */
static void fail_pending(struct session *s)
{
	while (s->pending_head) {
		struct buffer *b = s->pending_head;
		s->pending_head = b->next_pending;
		b->state = BUFFER_FAILED;
		if (b->event)
			completion_event_set(b->event);
	}
	s->pending_tail = NULL;
	pthread_cond_broadcast(&s->changed);
}

static void deliver(void *param, const uint8_t *data, size_t size, int64_t pts,
		    enum hevc_picture_type type)
{
	struct session *s = param;
	pthread_mutex_lock(&s->lock);
	struct buffer *b = s->pending_head;
	if (b) {
		s->pending_head = b->next_pending;
		if (!s->pending_head)
			s->pending_tail = NULL;
		if (size > b->capacity) {
			uint8_t *grown = realloc(b->data, size);
			if (grown) {
				b->data = grown;
				b->capacity = size;
			}
		}
		if (size <= b->capacity) {
			memcpy(b->data, data, size);
			b->size = size;
			b->pts = pts;
			b->type = type;
			b->state = BUFFER_READY;
		} else {
			b->state = BUFFER_FAILED;
		}
		if (b->event)
			completion_event_set(b->event);
		pthread_cond_broadcast(&s->changed);
	}
	pthread_mutex_unlock(&s->lock);
}

/* Delivers what the encoder holds and closes it. */
static void finish_encoder(struct session *s)
{
	if (s->encoder) {
		bool ok = hevc_encoder_flush(s->encoder, deliver, s);
		hevc_encoder_close(s->encoder);
		s->encoder = NULL;
		if (!ok) {
			pthread_mutex_lock(&s->lock);
			fail_pending(s);
			pthread_mutex_unlock(&s->lock);
		}
	}
}

/* A slower GPU, when asked for. */
static void take_picture_time(void)
{
	unsigned ms = driver_picture_time();
	if (!ms)
		return;
	struct timespec t = {.tv_sec = ms / 1000, .tv_nsec = (long)(ms % 1000) * 1000000};
	while (nanosleep(&t, &t) != 0)
		;
}

static void run_job(struct session *s, struct job *job)
{
	switch (job->kind) {
	case JOB_FRAME: {
		take_picture_time();
		uint8_t *pixels = read_picture(s, job->texture, job->width, job->height);
		if (!s->encoder)
			s->encoder = hevc_encoder_open(&s->active);
		if (!pixels || !s->encoder ||
		    !hevc_encoder_encode(s->encoder, pixels, job->pts, job->type, deliver, s)) {
			hevc_encoder_close(s->encoder);
			s->encoder = NULL;
			pthread_mutex_lock(&s->lock);
			fail_pending(s);
			pthread_mutex_unlock(&s->lock);
		}
		free(pixels);
		break;
	}
	case JOB_FLUSH:
		finish_encoder(s);
		break;
	case JOB_END_OF_STREAM:
		finish_encoder(s);
		if (job->event)
			completion_event_set(job->event);
		break;
	case JOB_RECONFIGURE:
		finish_encoder(s);
		s->active = job->settings;
		break;
	}
}

static void *worker_main(void *param)
{
	struct session *s = param;
	pthread_mutex_lock(&s->lock);
	for (;;) {
		while (!s->jobs_head && !s->stopping)
			pthread_cond_wait(&s->changed, &s->lock);
		struct job *job = s->jobs_head;
		if (!job)
			break;
		if (driver_workers_held() && !s->stopping) {
			struct timespec until;
			clock_gettime(CLOCK_REALTIME, &until);
			until.tv_nsec += 5000000;
			if (until.tv_nsec >= 1000000000) {
				until.tv_sec++;
				until.tv_nsec -= 1000000000;
			}
			pthread_cond_timedwait(&s->changed, &s->lock, &until);
			continue;
		}
		s->jobs_head = job->next;
		if (!s->jobs_head)
			s->jobs_tail = NULL;
		s->busy = true;
		s->running_event = job->event;
		pthread_mutex_unlock(&s->lock);

		run_job(s, job);
		free_job(job);

		pthread_mutex_lock(&s->lock);
		s->busy = false;
		s->running_event = NULL;
		pthread_cond_broadcast(&s->changed);
	}
	pthread_mutex_unlock(&s->lock);
	hevc_encoder_close(s->encoder);
	s->encoder = NULL;
	return NULL;
}

/* ---------------------------------------------------------------------- */
/* Session */

static NVENCSTATUS NVENCAPI open_session(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS *p, void **encoder)
{
	CHECK_FAILURE("nvEncOpenEncodeSessionEx");
	if (!p || !encoder)
		return NV_ENC_ERR_INVALID_PTR;
	*encoder = NULL;
	CHECK_RECORD(RECORD_OPEN_SESSION_EX_PARAMS, p);
	/* A client asks for the API version its records are written for: not
	 * above what the driver reports, and one whose records it knows. */
	if (nvenc_driver_version_of_api(p->apiVersion) > driver_version() ||
	    p->apiVersion != NVENCAPI_VERSION)
		return NV_ENC_ERR_INVALID_VERSION;
	if (p->deviceType != NV_ENC_DEVICE_TYPE_DIRECTX)
		return NV_ENC_ERR_UNSUPPORTED_DEVICE;
	if (!p->device)
		return NV_ENC_ERR_INVALID_PTR;

	ID3D11Device *device = NULL;
	ID3D11Device *given = p->device;
	if (FAILED(given->lpVtbl->QueryInterface(given, &IID_ID3D11Device, (void **)&device)))
		return NV_ENC_ERR_INVALID_DEVICE;

	struct session *s = calloc(1, sizeof(*s));
	if (!s) {
		device->lpVtbl->Release(device);
		return NV_ENC_ERR_OUT_OF_MEMORY;
	}
	s->device = device;
	device->lpVtbl->GetImmediateContext(device, &s->context);
	pthread_mutex_init(&s->lock, NULL);
	pthread_cond_init(&s->changed, NULL);
	s->record = driver_record_add();

	pthread_mutex_lock(&sessions_lock);
	bool added = list_add(&sessions, s);
	pthread_mutex_unlock(&sessions_lock);
	if (!added) {
		s->context->lpVtbl->Release(s->context);
		device->lpVtbl->Release(device);
		free(s);
		return NV_ENC_ERR_OUT_OF_MEMORY;
	}
	*encoder = s;
	return NV_ENC_SUCCESS;
}

static NVENCSTATUS NVENCAPI get_caps(void *encoder, GUID codec, NV_ENC_CAPS_PARAM *caps, int *value)
{
	CHECK_FAILURE("nvEncGetEncodeCaps");
	CHECK_SESSION(s, encoder);
	(void)s;
	if (!caps || !value)
		return NV_ENC_ERR_INVALID_PTR;
	CHECK_RECORD(RECORD_CAPS_PARAM, caps);
	NVENCSTATUS status = config_codec_status(&codec);
	if (status != NV_ENC_SUCCESS)
		return status;
	*value = driver_cap((int)caps->capsToQuery);
	return NV_ENC_SUCCESS;
}

static NVENCSTATUS NVENCAPI get_preset_config(void *encoder, GUID codec, GUID preset,
					      NV_ENC_PRESET_CONFIG *config)
{
	CHECK_FAILURE("nvEncGetEncodePresetConfig");
	CHECK_SESSION(s, encoder);
	(void)s;
	if (!config)
		return NV_ENC_ERR_INVALID_PTR;
	CHECK_RECORD(RECORD_PRESET_CONFIG, config);
	CHECK_RECORD(RECORD_CONFIG, &config->presetCfg);
	NVENCSTATUS status = config_codec_status(&codec);
	if (status != NV_ENC_SUCCESS)
		return status;
	if (!config_known_preset(&preset))
		return NV_ENC_ERR_INVALID_PARAM;
	config_preset(&preset, &config->presetCfg);
	int depth = driver_preset_lookahead_depth();
	if (depth >= 0)
		config->presetCfg.rcParams.lookaheadDepth = (uint32_t)depth;
	return NV_ENC_SUCCESS;
}

/* The intra pictures between IDR pictures: those the driver is told to
 * decide (as at scene cuts), else those of a GOP shorter than the IDR
 * period. */
static uint32_t intra_period_of(const NV_ENC_CONFIG *config)
{
	uint32_t period = driver_intra_period();
	return period ? period : config_intra_period(config);
}

static enum hevc_intra_coding intra_coding_of(const NV_ENC_CONFIG *config)
{
	if (!intra_period_of(config))
		return HEVC_INTRA_NONE;
	return driver_intra_coding() == QUARN_NVENC_INTRA_TRAIL ? HEVC_INTRA_TRAIL : HEVC_INTRA_CRA;
}

/* Checks the parameters and their configuration (the configuration's
 * version word and the members the client must leave zero included) and
 * derives the HEVC encoder's settings. */
static NVENCSTATUS derive_settings(const NV_ENC_INITIALIZE_PARAMS *params,
				   const NV_ENC_CONFIG *config, struct hevc_settings *settings)
{
	CHECK_RECORD(RECORD_CONFIG, config);
	if (params->privData || params->privDataSize || params->reservedBitFields ||
	    !record_zero(params->reserved, sizeof(params->reserved)) ||
	    !record_zero(params->reserved2, sizeof(params->reserved2)) ||
	    !record_zero(config->reserved, sizeof(config->reserved)) ||
	    !record_zero(config->reserved2, sizeof(config->reserved2)))
		return NV_ENC_ERR_INVALID_PARAM;
	NVENCSTATUS status = config_settings(params, config, settings);
	if (status != NV_ENC_SUCCESS)
		return status;
	settings->intra_coding = intra_coding_of(config);
	return NV_ENC_SUCCESS;
}

static void set_picture_structure(struct session *s)
{
	s->idr_period = config_idr_period(&s->config);
	s->intra_period = intra_period_of(&s->config);
	s->intra_coding = intra_coding_of(&s->config);
	s->bframes = s->config.frameIntervalP - 1;
	s->fitted = false;
	s->restart = true;

	struct quarn_nvenc_record *r = driver_record_lock(s->record);
	r->intra_coding = s->intra_coding == HEVC_INTRA_TRAIL ? QUARN_NVENC_INTRA_TRAIL
							      : QUARN_NVENC_INTRA_CRA;
	driver_record_unlock();
}

/* The most consecutive B-frames, up to the configured number, for which
 * libx265 gives out each picture while the client still has a buffer to
 * spare: a client of N buffers locks a picture N - 1 submissions after its
 * frame, so the encoder may hold N - 2 frames. */
static int fit_bframes(int bframes, int lookahead, size_t buffers)
{
	size_t spare = buffers >= 2 ? buffers - 2 : 0;
	for (int b = bframes; b > 0; b--) {
		if ((size_t)hevc_encoder_delay(b, lookahead) <= spare)
			return b;
	}
	return 0;
}

/* At the first picture after initialising or reconfiguring, when the
 * client's pool is known: fits the B-frames to it, reopening the encoder
 * with fewer when needed. Called locked. */
static NVENCSTATUS fit_picture_structure(struct session *s)
{
	if (s->fitted)
		return NV_ENC_SUCCESS;
	s->fitted = true;
	struct hevc_settings settings;
	NVENCSTATUS status = derive_settings(&s->params, &s->config, &settings);
	if (status != NV_ENC_SUCCESS)
		return status;
	int bframes = fit_bframes(settings.bframes, settings.lookahead, s->buffers.count);
	struct quarn_nvenc_record *r = driver_record_lock(s->record);
	r->coded_bframes = (uint32_t)bframes;
	driver_record_unlock();
	if (bframes == settings.bframes)
		return NV_ENC_SUCCESS;
	struct job *job = calloc(1, sizeof(*job));
	if (!job)
		return NV_ENC_ERR_OUT_OF_MEMORY;
	job->kind = JOB_RECONFIGURE;
	job->settings = settings;
	job->settings.bframes = bframes;
	s->bframes = bframes;
	push_job(s, job);
	return NV_ENC_SUCCESS;
}

static NVENCSTATUS NVENCAPI initialize(void *encoder, NV_ENC_INITIALIZE_PARAMS *params)
{
	CHECK_FAILURE("nvEncInitializeEncoder");
	CHECK_SESSION(s, encoder);
	if (!params)
		return NV_ENC_ERR_INVALID_PTR;
	CHECK_RECORD(RECORD_INITIALIZE_PARAMS, params);
	if (s->initialized)
		return NV_ENC_ERR_INVALID_CALL;

	NV_ENC_CONFIG config;
	if (params->encodeConfig) {
		config = *params->encodeConfig;
	} else {
		/* No configuration: the preset's. */
		config.version = NV_ENC_CONFIG_VER;
		config_preset(&params->presetGUID, &config);
	}
	struct hevc_settings settings;
	NVENCSTATUS status = derive_settings(params, &config, &settings);
	if (status != NV_ENC_SUCCESS)
		return status;

	/* Opening the encoder now reports settings libx265 refuses here. */
	struct hevc_encoder *enc = hevc_encoder_open(&settings);
	if (!enc)
		return NV_ENC_ERR_UNSUPPORTED_PARAM;

	D3D11_TEXTURE2D_DESC desc = {
		.Width = params->encodeWidth,
		.Height = params->encodeHeight,
		.MipLevels = 1,
		.ArraySize = 1,
		.Format = DXGI_FORMAT_NV12,
		.SampleDesc = {1, 0},
		.Usage = D3D11_USAGE_STAGING,
		.CPUAccessFlags = D3D11_CPU_ACCESS_READ,
	};
	if (FAILED(s->device->lpVtbl->CreateTexture2D(s->device, &desc, NULL, &s->staging))) {
		hevc_encoder_close(enc);
		return NV_ENC_ERR_OUT_OF_MEMORY;
	}

	s->params = *params;
	s->config = config;
	s->params.encodeConfig = &s->config;
	s->encoder = enc;
	s->active = settings;
	set_picture_structure(s);
	if (pthread_create(&s->thread, NULL, worker_main, s) != 0) {
		hevc_encoder_close(enc);
		s->encoder = NULL;
		s->staging->lpVtbl->Release(s->staging);
		s->staging = NULL;
		return NV_ENC_ERR_OUT_OF_MEMORY;
	}
	s->thread_started = true;
	s->initialized = true;

	struct quarn_nvenc_record *r = driver_record_lock(s->record);
	r->initialized = true;
	r->params = *params;
	r->params.encodeConfig = NULL;
	r->config = config;
	driver_record_unlock();
	return NV_ENC_SUCCESS;
}

/* ---------------------------------------------------------------------- */
/* Output buffers and events */

static NVENCSTATUS NVENCAPI create_buffer(void *encoder, NV_ENC_CREATE_BITSTREAM_BUFFER *p)
{
	CHECK_FAILURE("nvEncCreateBitstreamBuffer");
	CHECK_SESSION(s, encoder);
	if (!p)
		return NV_ENC_ERR_INVALID_PTR;
	CHECK_RECORD(RECORD_CREATE_BITSTREAM_BUFFER, p);
	if (!s->initialized)
		return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
	struct buffer *b = calloc(1, sizeof(*b));
	if (!b)
		return NV_ENC_ERR_OUT_OF_MEMORY;
	pthread_mutex_lock(&s->lock);
	bool added = list_add(&s->buffers, b);
	pthread_mutex_unlock(&s->lock);
	if (!added) {
		free(b);
		return NV_ENC_ERR_OUT_OF_MEMORY;
	}
	p->bitstreamBuffer = b;
	update_counts(s);
	return NV_ENC_SUCCESS;
}

/* Waits until the buffer no longer waits for a picture, flushing the
 * encoder when nothing else would complete it. Called locked. */
static void wait_for_picture(struct session *s, struct buffer *b)
{
	while (b->state == BUFFER_PENDING) {
		if (!s->jobs_head && !s->busy) {
			struct job *job = calloc(1, sizeof(*job));
			if (!job) {
				fail_pending(s);
				break;
			}
			job->kind = JOB_FLUSH;
			push_job(s, job);
			s->restart = true;
			struct quarn_nvenc_record *r = driver_record_lock(s->record);
			r->restarts++;
			driver_record_unlock();
		}
		pthread_cond_wait(&s->changed, &s->lock);
	}
}

static NVENCSTATUS NVENCAPI destroy_buffer(void *encoder, NV_ENC_OUTPUT_PTR ptr)
{
	CHECK_FAILURE("nvEncDestroyBitstreamBuffer");
	CHECK_SESSION(s, encoder);
	pthread_mutex_lock(&s->lock);
	struct buffer *b = ptr;
	if (!list_contains(&s->buffers, b)) {
		pthread_mutex_unlock(&s->lock);
		return NV_ENC_ERR_INVALID_PARAM;
	}
	wait_for_picture(s, b);
	list_remove(&s->buffers, b);
	pthread_mutex_unlock(&s->lock);
	free(b->data);
	free(b);
	update_counts(s);
	return NV_ENC_SUCCESS;
}

static NVENCSTATUS NVENCAPI register_event(void *encoder, NV_ENC_EVENT_PARAMS *p)
{
	CHECK_FAILURE("nvEncRegisterAsyncEvent");
	CHECK_SESSION(s, encoder);
	if (!p)
		return NV_ENC_ERR_INVALID_PTR;
	CHECK_RECORD(RECORD_EVENT_PARAMS, p);
	if (!completion_event_valid(p->completionEvent))
		return NV_ENC_ERR_INVALID_EVENT;
	pthread_mutex_lock(&s->lock);
	bool added = list_contains(&s->events, p->completionEvent) ||
		     list_add(&s->events, p->completionEvent);
	pthread_mutex_unlock(&s->lock);
	if (!added)
		return NV_ENC_ERR_OUT_OF_MEMORY;
	update_counts(s);
	return NV_ENC_SUCCESS;
}

/* Once a client has unregistered an event it may close it: the driver
 * signals it no more. Pictures and end-of-stream jobs still in flight lose
 * it, and a job that is signalling it now is waited for. Called locked. */
static void forget_event(struct session *s, void *event)
{
	for (struct job *job = s->jobs_head; job; job = job->next)
		if (job->event == event)
			job->event = NULL;
	for (size_t i = 0; i < s->buffers.count; i++) {
		struct buffer *b = s->buffers.items[i];
		if (b->event == event)
			b->event = NULL;
	}
	while (s->running_event == event)
		pthread_cond_wait(&s->changed, &s->lock);
}

static NVENCSTATUS NVENCAPI unregister_event(void *encoder, NV_ENC_EVENT_PARAMS *p)
{
	CHECK_FAILURE("nvEncUnregisterAsyncEvent");
	CHECK_SESSION(s, encoder);
	if (!p)
		return NV_ENC_ERR_INVALID_PTR;
	CHECK_RECORD(RECORD_EVENT_PARAMS, p);
	pthread_mutex_lock(&s->lock);
	bool removed = list_remove(&s->events, p->completionEvent);
	if (removed)
		forget_event(s, p->completionEvent);
	pthread_mutex_unlock(&s->lock);
	if (!removed)
		return NV_ENC_ERR_EVENT_NOT_REGISTERD;
	update_counts(s);
	return NV_ENC_SUCCESS;
}

/* ---------------------------------------------------------------------- */
/* Input resources */

static NVENCSTATUS NVENCAPI register_resource(void *encoder, NV_ENC_REGISTER_RESOURCE *p)
{
	CHECK_FAILURE("nvEncRegisterResource");
	CHECK_SESSION(s, encoder);
	if (!p)
		return NV_ENC_ERR_INVALID_PTR;
	CHECK_RECORD(RECORD_REGISTER_RESOURCE, p);
	if (!s->initialized)
		return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
	/* Direct3D 11 NV12 textures as encoder input, one subresource, their
	 * pitch the texture's own. */
	if (p->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX ||
	    p->bufferFormat != NV_ENC_BUFFER_FORMAT_NV12 || p->pitch != 0 ||
	    p->subResourceIndex != 0 || p->bufferUsage != NV_ENC_INPUT_IMAGE)
		return NV_ENC_ERR_INVALID_PARAM;
	if (!p->resourceToRegister)
		return NV_ENC_ERR_INVALID_PTR;

	ID3D11Texture2D *given = p->resourceToRegister;
	ID3D11Texture2D *texture = NULL;
	if (FAILED(given->lpVtbl->QueryInterface(given, &IID_ID3D11Texture2D, (void **)&texture)))
		return NV_ENC_ERR_RESOURCE_REGISTER_FAILED;
	D3D11_TEXTURE2D_DESC desc;
	texture->lpVtbl->GetDesc(texture, &desc);
	if (desc.Format != DXGI_FORMAT_NV12 || desc.Width != p->width || desc.Height != p->height) {
		texture->lpVtbl->Release(texture);
		return NV_ENC_ERR_INVALID_PARAM;
	}

	struct registration *reg = calloc(1, sizeof(*reg));
	if (!reg) {
		texture->lpVtbl->Release(texture);
		return NV_ENC_ERR_OUT_OF_MEMORY;
	}
	reg->texture = texture;
	reg->width = p->width;
	reg->height = p->height;
	reg->mapping = reg;
	pthread_mutex_lock(&s->lock);
	bool added = list_add(&s->registrations, reg);
	pthread_mutex_unlock(&s->lock);
	if (!added) {
		texture->lpVtbl->Release(texture);
		free(reg);
		return NV_ENC_ERR_OUT_OF_MEMORY;
	}
	p->registeredResource = reg;
	update_counts(s);
	return NV_ENC_SUCCESS;
}

static NVENCSTATUS NVENCAPI unregister_resource(void *encoder, NV_ENC_REGISTERED_PTR ptr)
{
	CHECK_FAILURE("nvEncUnregisterResource");
	CHECK_SESSION(s, encoder);
	struct registration *reg = ptr;
	pthread_mutex_lock(&s->lock);
	NVENCSTATUS status = NV_ENC_SUCCESS;
	if (!list_contains(&s->registrations, reg))
		status = NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
	else if (reg->mapped)
		status = NV_ENC_ERR_INVALID_CALL;
	else
		list_remove(&s->registrations, reg);
	pthread_mutex_unlock(&s->lock);
	if (status != NV_ENC_SUCCESS)
		return status;
	reg->texture->lpVtbl->Release(reg->texture);
	free(reg);
	update_counts(s);
	return NV_ENC_SUCCESS;
}

static NVENCSTATUS NVENCAPI map_input(void *encoder, NV_ENC_MAP_INPUT_RESOURCE *p)
{
	CHECK_FAILURE("nvEncMapInputResource");
	CHECK_SESSION(s, encoder);
	if (!p)
		return NV_ENC_ERR_INVALID_PTR;
	CHECK_RECORD(RECORD_MAP_INPUT_RESOURCE, p);
	struct registration *reg = p->registeredResource;
	pthread_mutex_lock(&s->lock);
	NVENCSTATUS status = NV_ENC_SUCCESS;
	if (!list_contains(&s->registrations, reg))
		status = NV_ENC_ERR_RESOURCE_NOT_REGISTERED;
	else if (reg->mapped)
		status = NV_ENC_ERR_MAP_FAILED;
	else
		reg->mapped = true;
	pthread_mutex_unlock(&s->lock);
	if (status != NV_ENC_SUCCESS)
		return status;
	p->mappedResource = reg->mapping;
	p->mappedBufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
	update_counts(s);
	return NV_ENC_SUCCESS;
}

/* The registration behind a mapped input, or null. Called locked. */
static struct registration *mapped_registration(struct session *s, NV_ENC_INPUT_PTR mapped)
{
	struct registration *reg = mapped;
	if (!list_contains(&s->registrations, reg) || !reg->mapped)
		return NULL;
	return reg;
}

static NVENCSTATUS NVENCAPI unmap_input(void *encoder, NV_ENC_INPUT_PTR mapped)
{
	CHECK_FAILURE("nvEncUnmapInputResource");
	CHECK_SESSION(s, encoder);
	pthread_mutex_lock(&s->lock);
	struct registration *reg = mapped_registration(s, mapped);
	if (reg)
		reg->mapped = false;
	pthread_mutex_unlock(&s->lock);
	if (!reg)
		return NV_ENC_ERR_RESOURCE_NOT_MAPPED;
	update_counts(s);
	return NV_ENC_SUCCESS;
}

/* ---------------------------------------------------------------------- */
/* Encoding */

/* The picture type of the next picture. Called locked. */
static enum hevc_picture_type decide_type(struct session *s, bool force_idr)
{
	uint64_t j = s->since_idr;
	if (s->restart || force_idr || (s->idr_period && j >= s->idr_period)) {
		s->restart = false;
		s->since_idr = 1;
		return HEVC_PICTURE_IDR;
	}
	s->since_idr = j + 1;
	/* An intra picture takes the place of whatever came there; the
	 * B-frames before it refer to it as to any anchor. */
	if (s->intra_period && j % s->intra_period == 0)
		return HEVC_PICTURE_I;
	uint64_t group = (uint64_t)s->bframes + 1;
	uint64_t position = j % group;
	if (position == 0)
		return HEVC_PICTURE_P;
	/* A B-frame needs the following reference within the same period. */
	uint64_t anchor = j + (group - position);
	if (s->idr_period && anchor >= s->idr_period)
		return HEVC_PICTURE_P;
	return HEVC_PICTURE_B;
}

static NVENCSTATUS end_of_stream(struct session *s, NV_ENC_PIC_PARAMS *p)
{
	struct job *job = calloc(1, sizeof(*job));
	if (!job)
		return NV_ENC_ERR_OUT_OF_MEMORY;
	job->kind = JOB_END_OF_STREAM;
	pthread_mutex_lock(&s->lock);
	if (p->completionEvent) {
		if (!list_contains(&s->events, p->completionEvent)) {
			pthread_mutex_unlock(&s->lock);
			free(job);
			return NV_ENC_ERR_EVENT_NOT_REGISTERD;
		}
		job->event = p->completionEvent;
		completion_event_reset(job->event);
	}
	s->restart = true;
	push_job(s, job);
	pthread_mutex_unlock(&s->lock);

	struct quarn_nvenc_record *r = driver_record_lock(s->record);
	r->end_of_stream++;
	driver_record_unlock();
	return NV_ENC_SUCCESS;
}

static NVENCSTATUS NVENCAPI encode_picture(void *encoder, NV_ENC_PIC_PARAMS *p)
{
	CHECK_FAILURE("nvEncEncodePicture");
	CHECK_SESSION(s, encoder);
	if (!p)
		return NV_ENC_ERR_INVALID_PTR;
	CHECK_RECORD(RECORD_PIC_PARAMS, p);
	if (!s->initialized)
		return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;
	if (p->reservedBitFields || !record_zero(p->reserved1, sizeof(p->reserved1)) ||
	    !record_zero(p->reserved2, sizeof(p->reserved2)) ||
	    !record_zero(p->reserved3, sizeof(p->reserved3)) ||
	    !record_zero(p->reserved4, sizeof(p->reserved4)))
		return NV_ENC_ERR_INVALID_PARAM;
	if (p->encodePicFlags & NV_ENC_PIC_FLAG_EOS)
		return end_of_stream(s, p);

	if (p->inputWidth != s->params.encodeWidth || p->inputHeight != s->params.encodeHeight ||
	    p->bufferFmt != NV_ENC_BUFFER_FORMAT_NV12 ||
	    p->pictureStruct != NV_ENC_PIC_STRUCT_FRAME)
		return NV_ENC_ERR_INVALID_PARAM;

	pthread_mutex_lock(&s->lock);
	struct registration *reg = mapped_registration(s, p->inputBuffer);
	struct buffer *b = p->outputBitstream;
	NVENCSTATUS status = NV_ENC_SUCCESS;
	if (!reg)
		status = NV_ENC_ERR_RESOURCE_NOT_MAPPED;
	else if (!list_contains(&s->buffers, b))
		status = NV_ENC_ERR_INVALID_PARAM;
	else if (b->state == BUFFER_PENDING)
		status = NV_ENC_ERR_ENCODER_BUSY;
	else if (b->locked)
		status = NV_ENC_ERR_LOCK_BUSY;
	else if (s->params.enableEncodeAsync && !p->completionEvent)
		status = NV_ENC_ERR_INVALID_EVENT;
	else if (p->completionEvent && !list_contains(&s->events, p->completionEvent))
		status = NV_ENC_ERR_EVENT_NOT_REGISTERD;
	ID3D11Texture2D *texture = reg ? reg->texture : NULL;
	pthread_mutex_unlock(&s->lock);
	if (status != NV_ENC_SUCCESS)
		return status;

	struct job *job = calloc(1, sizeof(*job));
	if (!job)
		return NV_ENC_ERR_OUT_OF_MEMORY;
	job->kind = JOB_FRAME;
	/* The worker reads the texture when it encodes the picture. */
	texture->lpVtbl->AddRef(texture);
	job->texture = texture;
	job->width = p->inputWidth;
	job->height = p->inputHeight;
	job->pts = (int64_t)p->inputTimeStamp;

	pthread_mutex_lock(&s->lock);
	status = fit_picture_structure(s);
	if (status != NV_ENC_SUCCESS) {
		pthread_mutex_unlock(&s->lock);
		free_job(job);
		return status;
	}
	job->type = decide_type(s, (p->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0);
	b->state = BUFFER_PENDING;
	b->event = p->completionEvent;
	b->frame_idx = s->frame_idx++;
	b->next_pending = NULL;
	if (s->pending_tail)
		s->pending_tail->next_pending = b;
	else
		s->pending_head = b;
	s->pending_tail = b;
	if (b->event)
		completion_event_reset(b->event);
	enum hevc_picture_type type = job->type;
	push_job(s, job);
	pthread_mutex_unlock(&s->lock);

	struct quarn_nvenc_record *r = driver_record_lock(s->record);
	r->pictures++;
	if (type == HEVC_PICTURE_B)
		r->held_back++;
	if (type == HEVC_PICTURE_IDR)
		r->idr_pictures++;
	if (type == HEVC_PICTURE_I)
		r->intra_pictures++;
	driver_record_unlock();
	return type == HEVC_PICTURE_B ? NV_ENC_ERR_NEED_MORE_INPUT : NV_ENC_SUCCESS;
}

static NV_ENC_PIC_TYPE nvenc_type(enum hevc_picture_type type)
{
	switch (type) {
	case HEVC_PICTURE_IDR:
		return NV_ENC_PIC_TYPE_IDR;
	case HEVC_PICTURE_I:
		return NV_ENC_PIC_TYPE_I;
	case HEVC_PICTURE_B:
		return NV_ENC_PIC_TYPE_B;
	default:
		return NV_ENC_PIC_TYPE_P;
	}
}

static NVENCSTATUS NVENCAPI lock_bitstream(void *encoder, NV_ENC_LOCK_BITSTREAM *p)
{
	CHECK_FAILURE("nvEncLockBitstream");
	CHECK_SESSION(s, encoder);
	if (!p)
		return NV_ENC_ERR_INVALID_PTR;
	CHECK_RECORD(RECORD_LOCK_BITSTREAM, p);

	struct buffer *b = p->outputBitstream;
	NVENCSTATUS status = NV_ENC_SUCCESS;
	bool early_lock = false;
	pthread_mutex_lock(&s->lock);
	if (!list_contains(&s->buffers, b)) {
		status = NV_ENC_ERR_INVALID_PARAM;
	} else if (b->locked) {
		status = NV_ENC_ERR_LOCK_BUSY;
	} else if (b->state == BUFFER_IDLE) {
		status = NV_ENC_ERR_INVALID_CALL;
	} else if (b->state == BUFFER_PENDING && p->doNotWait) {
		status = NV_ENC_ERR_LOCK_BUSY;
	} else if (b->state == BUFFER_PENDING && s->params.enableEncodeAsync) {
		status = NV_ENC_ERR_INVALID_CALL;
		early_lock = true;
	} else {
		wait_for_picture(s, b);
		if (b->state == BUFFER_FAILED) {
			b->state = BUFFER_IDLE;
			status = NV_ENC_ERR_GENERIC;
		} else {
			b->locked = true;
			p->bitstreamBufferPtr = b->data;
			p->bitstreamSizeInBytes = (uint32_t)b->size;
			p->outputTimeStamp = (uint64_t)b->pts;
			p->pictureType = nvenc_type(b->type);
			p->frameIdx = b->frame_idx;
		}
	}
	pthread_mutex_unlock(&s->lock);
	if (early_lock) {
		/* Loud, as a debug driver would be: the client's own log may not
		 * name the call that went wrong. */
		fprintf(stderr, "quarn-nvenc: nvEncLockBitstream before the output's completion "
				"event was signalled (asynchronous mode)\n");
		struct quarn_nvenc_record *r = driver_record_lock(s->record);
		r->early_locks++;
		driver_record_unlock();
	}
	return status;
}

static NVENCSTATUS NVENCAPI unlock_bitstream(void *encoder, NV_ENC_OUTPUT_PTR ptr)
{
	CHECK_FAILURE("nvEncUnlockBitstream");
	CHECK_SESSION(s, encoder);
	struct buffer *b = ptr;
	NVENCSTATUS status = NV_ENC_SUCCESS;
	pthread_mutex_lock(&s->lock);
	if (!list_contains(&s->buffers, b))
		status = NV_ENC_ERR_INVALID_PARAM;
	else if (!b->locked)
		status = NV_ENC_ERR_INVALID_CALL;
	else {
		b->locked = false;
		b->state = BUFFER_IDLE;
	}
	pthread_mutex_unlock(&s->lock);
	return status;
}

static NVENCSTATUS NVENCAPI reconfigure(void *encoder, NV_ENC_RECONFIGURE_PARAMS *p)
{
	CHECK_FAILURE("nvEncReconfigureEncoder");
	CHECK_SESSION(s, encoder);
	if (!p)
		return NV_ENC_ERR_INVALID_PTR;
	CHECK_RECORD(RECORD_RECONFIGURE_PARAMS, p);
	CHECK_RECORD(RECORD_INITIALIZE_PARAMS, &p->reInitEncodeParams);
	if (!s->initialized)
		return NV_ENC_ERR_ENCODER_NOT_INITIALIZED;

	const NV_ENC_INITIALIZE_PARAMS *params = &p->reInitEncodeParams;
	NV_ENC_CONFIG config = params->encodeConfig ? *params->encodeConfig : s->config;
	/* A session keeps its codec and its picture size (the registered
	 * textures and the read-back texture are made for it). */
	if (!IsEqualGUID(&params->encodeGUID, &s->params.encodeGUID) ||
	    params->encodeWidth != s->params.encodeWidth ||
	    params->encodeHeight != s->params.encodeHeight)
		return NV_ENC_ERR_INVALID_PARAM;

	struct hevc_settings settings;
	NVENCSTATUS status = derive_settings(params, &config, &settings);
	if (status != NV_ENC_SUCCESS)
		return status;
	struct job *job = calloc(1, sizeof(*job));
	if (!job)
		return NV_ENC_ERR_OUT_OF_MEMORY;
	job->kind = JOB_RECONFIGURE;
	job->settings = settings;

	pthread_mutex_lock(&s->lock);
	s->config = config;
	s->params = *params;
	s->params.encodeConfig = &s->config;
	/* The new encoder starts with an IDR whether or not one is forced. */
	set_picture_structure(s);
	push_job(s, job);
	pthread_mutex_unlock(&s->lock);

	struct quarn_nvenc_record *r = driver_record_lock(s->record);
	r->reconfigurations++;
	r->last_reconfigure = *p;
	r->last_reconfigure.reInitEncodeParams.encodeConfig = NULL;
	r->last_reconfigure_config = config;
	driver_record_unlock();
	return NV_ENC_SUCCESS;
}

static NVENCSTATUS NVENCAPI destroy_encoder(void *encoder)
{
	CHECK_FAILURE("nvEncDestroyEncoder");
	pthread_mutex_lock(&sessions_lock);
	bool known = encoder && list_remove(&sessions, encoder);
	pthread_mutex_unlock(&sessions_lock);
	if (!known)
		return NV_ENC_ERR_INVALID_PTR;
	struct session *s = encoder;

	if (s->thread_started) {
		pthread_mutex_lock(&s->lock);
		s->stopping = true;
		pthread_cond_broadcast(&s->changed);
		pthread_mutex_unlock(&s->lock);
		pthread_join(s->thread, NULL);
	} else {
		hevc_encoder_close(s->encoder);
	}
	pthread_mutex_lock(&s->lock);
	fail_pending(s);
	pthread_mutex_unlock(&s->lock);

	update_counts(s);
	struct quarn_nvenc_record *r = driver_record_lock(s->record);
	r->open = false;
	driver_record_unlock();

	for (size_t i = 0; i < s->buffers.count; i++) {
		struct buffer *b = s->buffers.items[i];
		free(b->data);
		free(b);
	}
	for (size_t i = 0; i < s->registrations.count; i++) {
		struct registration *reg = s->registrations.items[i];
		reg->texture->lpVtbl->Release(reg->texture);
		free(reg);
	}
	free(s->buffers.items);
	free(s->registrations.items);
	free(s->events.items);
	if (s->staging)
		s->staging->lpVtbl->Release(s->staging);
	s->context->lpVtbl->Release(s->context);
	s->device->lpVtbl->Release(s->device);
	pthread_cond_destroy(&s->changed);
	pthread_mutex_destroy(&s->lock);
	free(s);
	return NV_ENC_SUCCESS;
}

void session_fill_function_list(NV_ENCODE_API_FUNCTION_LIST *list)
{
	list->nvEncOpenEncodeSessionEx = open_session;
	list->nvEncGetEncodeCaps = get_caps;
	list->nvEncGetEncodePresetConfig = get_preset_config;
	list->nvEncInitializeEncoder = initialize;
	list->nvEncCreateBitstreamBuffer = create_buffer;
	list->nvEncDestroyBitstreamBuffer = destroy_buffer;
	list->nvEncRegisterAsyncEvent = register_event;
	list->nvEncUnregisterAsyncEvent = unregister_event;
	list->nvEncRegisterResource = register_resource;
	list->nvEncUnregisterResource = unregister_resource;
	list->nvEncMapInputResource = map_input;
	list->nvEncUnmapInputResource = unmap_input;
	list->nvEncEncodePicture = encode_picture;
	list->nvEncLockBitstream = lock_bitstream;
	list->nvEncUnlockBitstream = unlock_bitstream;
	list->nvEncReconfigureEncoder = reconfigure;
	list->nvEncDestroyEncoder = destroy_encoder;
}
