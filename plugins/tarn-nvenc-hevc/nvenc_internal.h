/* The NVENC HEVC encoder module: the per-instance record and the functions
 * its source files share. */
#pragma once

#include <obs-module.h>
#include <util/circlebuf.h>
#include <util/darray.h>
#include <util/dstr.h>

#include "nvenc_platform.h"

#define NVENC_ENCODER_ID "tarn_nvenc_hevc"
#define NVENC_FALLBACK_ID "ffmpeg_nvenc"

/* The prefix and the format are joined at compile time, so the format must be a string literal.
   The name comes from the instance's encoder, which must therefore be set before anything is
   logged. */
#define nvenc_log(level, enc, format, ...)                                              \
	blog(level, "[tarn-nvenc: '%s'] " format, obs_encoder_get_name((enc)->encoder), \
	     ##__VA_ARGS__)
#define nvenc_error(enc, format, ...) nvenc_log(LOG_ERROR, enc, format, ##__VA_ARGS__)

/* An HRESULT as the log shows it. */
#define NVENC_HR(hr) ((unsigned long)(uint32_t)(hr))

/* One output slot. The event is registered with the session as well as created, so teardown
   unregisters it before closing it. */
struct nvenc_bitstream {
	NV_ENC_OUTPUT_PTR ptr;
	void *event;
};

struct nvenc_texture {
	NV_ENC_REGISTERED_PTR res;
	ID3D11Texture2D *tex;
	/* Non-null only from the mapping in nvenc_encode_tex until the slot's picture is fetched or
	   dropped. */
	NV_ENC_INPUT_PTR mapped_res;
};

/* A host texture opened once and then found again by its handle. Both references are held until
   nvenc_destroy. */
struct nvenc_input_texture {
	uint32_t handle;
	ID3D11Texture2D *tex;
	IDXGIKeyedMutex *km;
};

struct nvenc_encoder {
	obs_encoder_t *encoder;
	void *session;
	NV_ENC_INITIALIZE_PARAMS params;
	NV_ENC_CONFIG config;

	/* Length of both pools; one index selects the texture and the bitstream of the same picture. */
	uint32_t pool_size;
	/* With a delay of 3, the first two submissions return no packet and the third fetches the
	   picture in slot 0, leaving two queued. */
	uint32_t output_delay;
	/* Tells an empty ring from a full one, since next_slot equals done_slot in both cases. */
	uint32_t queued_count;
	uint32_t next_slot;
	uint32_t done_slot;
	bool started;
	bool first_packet;
	bool dyn_bitrate;
	bool use_bframes;

	DARRAY(struct nvenc_bitstream) bitstreams;
	DARRAY(struct nvenc_texture) textures;
	DARRAY(struct nvenc_input_texture) input_textures;
	/* Submission timestamps, oldest first. A packet takes the front one as its decode time, which
	   may belong to another picture when frames are reordered. */
	struct circlebuf dts_queue;

	/* The packet handed to the host points into this buffer, so its bytes last only until the next
	   get_encoded_packet call. */
	DARRAY(uint8_t) packet_bytes;
	int64_t packet_pts;
	bool packet_keyframe;

	ID3D11Device *device;
	ID3D11DeviceContext *context;

	uint32_t width;
	uint32_t height;

	/* Null until the first packet has been split; nvenc_get_extra_data lends this pointer and
	   nvenc_destroy frees it. */
	uint8_t *header;
	size_t header_size;
	uint8_t *sei;
	size_t sei_size;
};

/* Loading of the NVENC API (nvenc_loader.c) */
extern NV_ENCODE_API_FUNCTION_LIST nv;
extern PNVENCODEAPICREATEINSTANCE nv_create_instance;
extern void *nvenc_lib;

void nvenc_loader_init(void);
void nvenc_loader_free(void);
bool init_nvenc(void);
void *nvenc_load_symbol(const char *name);
const char *nvenc_error_name(NVENCSTATUS status);
bool nvenc_log_failure(struct nvenc_encoder *enc, const char *step, const char *call,
		       NVENCSTATUS status);
bool nvenc_log_module_failure(const char *step, const char *call, NVENCSTATUS status);

/* Settings (nvenc_properties.c) */
void nvenc_get_defaults(obs_data_t *settings);
obs_properties_t *nvenc_get_properties(void *data);
bool nvenc_rc_modified(obs_properties_t *props, obs_property_t *property, obs_data_t *settings);

/* Creation (nvenc_create.c) */
void *nvenc_create(obs_data_t *settings, obs_encoder_t *encoder);
bool init_d3d11(struct nvenc_encoder *enc);
bool init_session(struct nvenc_encoder *enc);
bool init_encoder(struct nvenc_encoder *enc, obs_data_t *settings);
int nvenc_query_cap(struct nvenc_encoder *enc, NV_ENC_CAPS capability);

/* Encoding (nvenc_encode.c) */
bool nv_bitstream_init(struct nvenc_encoder *enc);
bool nv_texture_init(struct nvenc_encoder *enc);
void nvenc_destroy(void *data);
/* When the frame is refused before the mutex is acquired, next_key is set back to lock_key,
   because the texture is still waiting under that key. */
bool nvenc_encode_tex(void *data, uint32_t handle, int64_t pts, uint64_t lock_key,
		      uint64_t *next_key, struct encoder_packet *packet, bool *received_packet);
/* True does not mean a packet came out: callers check packet_bytes.num. With finalize, each
   picture overwrites the one before. */
bool get_encoded_packet(struct nvenc_encoder *enc, bool finalize);
bool nvenc_get_extra_data(void *data, uint8_t **extra_data, size_t *size);
bool nvenc_get_sei_data(void *data, uint8_t **sei, size_t *size);
bool nvenc_update(void *data, obs_data_t *settings);

/* Splitting of the first access unit (nvenc_parse.c): the three outputs
 * are new allocations (null when empty) that the caller frees with bfree. */
void nvenc_parse_first_packet(const uint8_t *data, size_t size, uint8_t **out_data,
			      size_t *out_data_size, uint8_t **header, size_t *header_size,
			      uint8_t **sei, size_t *sei_size);
