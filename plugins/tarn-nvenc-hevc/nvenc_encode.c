/* The working life of an NVENC HEVC encoder instance: the texture and
 * bitstream pools, the path from the host's shared texture to an HEVC
 * packet, the sequence header, bitrate changes and destruction.
 *
 * Frames move GPU to GPU only: the host's shared texture is copied into a
 * pooled texture registered with NVENC, under the texture's keyed mutex.
 * Encoding runs asynchronously, `output_delay` frames behind submission, so
 * that fetching a packet seldom waits for a picture still being encoded;
 * each picture is taken out only after its slot's completion event. */
#include "nvenc_internal.h"

#include <obs-hevc.h>

/* The host's value for "no shared texture". */
#define INVALID_TEXTURE_HANDLE 0xFFFFFFFFu

bool nv_bitstream_init(struct nvenc_encoder *enc)
{
	da_reserve(enc->bitstreams, enc->pool_size);
	for (uint32_t i = 0; i < enc->pool_size; i++) {
		NV_ENC_CREATE_BITSTREAM_BUFFER buf = {.version =
							      NV_ENC_CREATE_BITSTREAM_BUFFER_VER};
		if (nvenc_log_failure(enc, "nv_bitstream_init",
				      "nv.nvEncCreateBitstreamBuffer(enc->session, &buf)",
				      nv.nvEncCreateBitstreamBuffer(enc->session, &buf)))
			return false;

		void *event = nvenc_sys_event_create();
		if (!event) {
			nvenc_error(enc, "%s: %s", "nv_bitstream_init", "Failed to create event");
			nv.nvEncDestroyBitstreamBuffer(enc->session, buf.bitstreamBuffer);
			return false;
		}

		NV_ENC_EVENT_PARAMS params = {.version = NV_ENC_EVENT_PARAMS_VER};
		params.completionEvent = event;
		if (nvenc_log_failure(enc, "nv_bitstream_init",
				      "nv.nvEncRegisterAsyncEvent(enc->session, &params)",
				      nv.nvEncRegisterAsyncEvent(enc->session, &params))) {
			nvenc_sys_event_close(event);
			nv.nvEncDestroyBitstreamBuffer(enc->session, buf.bitstreamBuffer);
			return false;
		}

		struct nvenc_bitstream bs = {buf.bitstreamBuffer, event};
		da_push_back(enc->bitstreams, &bs);
	}
	return true;
}

bool nv_texture_init(struct nvenc_encoder *enc)
{
	da_reserve(enc->textures, enc->pool_size);
	for (uint32_t i = 0; i < enc->pool_size; i++) {
		D3D11_TEXTURE2D_DESC desc = {0};
		desc.Width = enc->width;
		desc.Height = enc->height;
		desc.MipLevels = 1;
		desc.ArraySize = 1;
		desc.Format = DXGI_FORMAT_NV12;
		desc.SampleDesc.Count = 1;
		desc.Usage = D3D11_USAGE_DEFAULT;
		desc.BindFlags = D3D11_BIND_RENDER_TARGET;

		ID3D11Texture2D *tex = NULL;
		HRESULT hr = enc->device->lpVtbl->CreateTexture2D(enc->device, &desc, NULL, &tex);
		if (FAILED(hr)) {
			nvenc_error(enc, "%s: %s: 0x%08lX", "nv_texture_init",
				    "Failed to create texture", NVENC_HR(hr));
			return false;
		}
		tex->lpVtbl->SetEvictionPriority(tex, DXGI_RESOURCE_PRIORITY_MAXIMUM);

		NV_ENC_REGISTER_RESOURCE res = {.version = NV_ENC_REGISTER_RESOURCE_VER};
		res.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
		res.resourceToRegister = tex;
		res.width = enc->width;
		res.height = enc->height;
		res.pitch = 0;
		res.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
		if (nvenc_log_failure(enc, "nv_texture_init",
				      "nv.nvEncRegisterResource(enc->session, &res)",
				      nv.nvEncRegisterResource(enc->session, &res))) {
			tex->lpVtbl->Release(tex);
			return false;
		}

		struct nvenc_texture nt = {res.registeredResource, tex, NULL};
		da_push_back(enc->textures, &nt);
	}
	return true;
}

static ID3D11Texture2D *get_tex_from_handle(struct nvenc_encoder *enc, uint32_t handle,
					    IDXGIKeyedMutex **km_out)
{
	for (size_t i = 0; i < enc->input_textures.num; i++) {
		struct nvenc_input_texture *it = &enc->input_textures.array[i];
		if (it->handle == handle) {
			*km_out = it->km;
			return it->tex;
		}
	}

	ID3D11Texture2D *tex = NULL;
	HRESULT hr = enc->device->lpVtbl->OpenSharedResource(enc->device, (HANDLE)(uintptr_t)handle,
							     &IID_ID3D11Texture2D, (void **)&tex);
	if (FAILED(hr)) {
		nvenc_error(enc, "%s: %s: 0x%08lX", "get_tex_from_handle",
			    "OpenSharedResource failed", NVENC_HR(hr));
		return NULL;
	}

	IDXGIKeyedMutex *km = NULL;
	hr = tex->lpVtbl->QueryInterface(tex, &IID_IDXGIKeyedMutex, (void **)&km);
	if (FAILED(hr)) {
		nvenc_error(enc, "%s: %s: 0x%08lX", "get_tex_from_handle",
			    "QueryInterface(IDXGIKeyedMutex) failed", NVENC_HR(hr));
		tex->lpVtbl->Release(tex);
		return NULL;
	}

	tex->lpVtbl->SetEvictionPriority(tex, DXGI_RESOURCE_PRIORITY_MAXIMUM);
	struct nvenc_input_texture it = {handle, tex, km};
	da_push_back(enc->input_textures, &it);
	*km_out = km;
	return tex;
}

/* Takes the bytes of the first access unit apart: the parameter sets
 * become the extra data, the SEI is kept, the rest is the packet. */
static void take_first_packet(struct nvenc_encoder *enc, const uint8_t *data, size_t size)
{
	uint8_t *rest;
	size_t rest_size;
	nvenc_parse_first_packet(data, size, &rest, &rest_size, &enc->header, &enc->header_size,
				 &enc->sei, &enc->sei_size);
	if (rest_size)
		da_copy_array(enc->packet_bytes, rest, rest_size);
	bfree(rest);
}

bool get_encoded_packet(struct nvenc_encoder *enc, bool finalize)
{
	void *s = enc->session;
	da_resize(enc->packet_bytes, 0);

	if (!enc->queued_count)
		return true;
	if (!finalize && enc->queued_count < enc->output_delay)
		return true;

	size_t fetches = finalize ? enc->queued_count : 1;
	for (size_t i = 0; i < fetches; i++) {
		uint32_t d = enc->done_slot;
		struct nvenc_bitstream *bs = &enc->bitstreams.array[d];
		struct nvenc_texture *nt = &enc->textures.array[d];

		/* Encoding is asynchronous: the picture is ready once the
		 * slot's completion event is signalled, and only then may its
		 * bitstream be locked. With B-frames pictures complete out of
		 * display order, so it is this slot's event that counts. */
		nvenc_sys_event_wait(bs->event);

		NV_ENC_LOCK_BITSTREAM lock = {.version = NV_ENC_LOCK_BITSTREAM_VER};
		lock.outputBitstream = bs->ptr;
		lock.doNotWait = 0;
		if (nvenc_log_failure(enc, "get_encoded_packet", "nv.nvEncLockBitstream(s, &lock)",
				      nv.nvEncLockBitstream(s, &lock)))
			return false;

		if (enc->first_packet) {
			enc->first_packet = false;
			take_first_packet(enc, lock.bitstreamBufferPtr, lock.bitstreamSizeInBytes);
		} else {
			da_copy_array(enc->packet_bytes, lock.bitstreamBufferPtr,
				      lock.bitstreamSizeInBytes);
		}
		enc->packet_pts = (int64_t)lock.outputTimeStamp;
		/* A keyframe is a random access point (an IRAP picture), read
		 * from the bitstream whatever picture type the driver reports. */
		enc->packet_keyframe =
			obs_hevc_keyframe(enc->packet_bytes.array, enc->packet_bytes.num);

		if (nvenc_log_failure(enc, "get_encoded_packet",
				      "nv.nvEncUnlockBitstream(s, bs->ptr)",
				      nv.nvEncUnlockBitstream(s, bs->ptr)))
			return false;

		if (nt->mapped_res) {
			if (nvenc_log_failure(enc, "get_encoded_packet", "unmap",
					      nv.nvEncUnmapInputResource(s, nt->mapped_res)))
				return false;
			nt->mapped_res = NULL;
		}

		if (++enc->done_slot == enc->pool_size)
			enc->done_slot = 0;
		enc->queued_count--;
	}
	return true;
}

/* Undoes what a frame that never reached the encoder left behind: its
 * timestamp (later packets would otherwise take the wrong decode times) and
 * the mapping of its slot's texture (the slot could not be mapped again). */
static void drop_unqueued_frame(struct nvenc_encoder *enc, struct nvenc_texture *nt)
{
	circlebuf_pop_back(&enc->dts_queue, NULL, sizeof(int64_t));
	if (nt->mapped_res) {
		nv.nvEncUnmapInputResource(enc->session, nt->mapped_res);
		nt->mapped_res = NULL;
	}
}

bool nvenc_encode_tex(void *data, uint32_t handle, int64_t pts, uint64_t lock_key,
		      uint64_t *next_key, struct encoder_packet *packet, bool *received_packet)
{
	struct nvenc_encoder *enc = data;

	if (handle == INVALID_TEXTURE_HANDLE) {
		nvenc_error(enc, "Encode failed: bad texture handle");
		*next_key = lock_key;
		return false;
	}

	uint32_t s = enc->next_slot;
	struct nvenc_bitstream *bs = &enc->bitstreams.array[s];
	struct nvenc_texture *nt = &enc->textures.array[s];

	IDXGIKeyedMutex *km = NULL;
	ID3D11Texture2D *input = get_tex_from_handle(enc, handle, &km);
	if (!input) {
		*next_key = lock_key;
		return false;
	}

	/* The slot is free: its previous picture was taken out, after its
	 * completion event, before the slot came round again. */
	circlebuf_push_back(&enc->dts_queue, &pts, sizeof(pts));

	km->lpVtbl->AcquireSync(km, lock_key, INFINITE);
	enc->context->lpVtbl->CopyResource(enc->context, (ID3D11Resource *)nt->tex,
					   (ID3D11Resource *)input);
	km->lpVtbl->ReleaseSync(km, *next_key);

	NV_ENC_MAP_INPUT_RESOURCE map = {.version = NV_ENC_MAP_INPUT_RESOURCE_VER};
	map.registeredResource = nt->res;
	if (nvenc_log_failure(enc, "nvenc_encode_tex",
			      "nv.nvEncMapInputResource(enc->session, &map)",
			      nv.nvEncMapInputResource(enc->session, &map))) {
		drop_unqueued_frame(enc, nt);
		return false;
	}
	nt->mapped_res = map.mappedResource;

	NV_ENC_PIC_PARAMS params = {.version = NV_ENC_PIC_PARAMS_VER};
	params.inputWidth = enc->width;
	params.inputHeight = enc->height;
	params.inputTimeStamp = (uint64_t)pts;
	params.inputBuffer = nt->mapped_res;
	params.outputBitstream = bs->ptr;
	params.completionEvent = bs->event;
	params.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
	params.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;

	/* A picture held back for reordering is accepted all the same. */
	NVENCSTATUS err = nv.nvEncEncodePicture(enc->session, &params);
	if (err != NV_ENC_ERR_NEED_MORE_INPUT &&
	    nvenc_log_failure(enc, "nvenc_encode_tex", "nvEncEncodePicture", err)) {
		drop_unqueued_frame(enc, nt);
		return false;
	}

	if (++enc->next_slot == enc->pool_size)
		enc->next_slot = 0;
	enc->queued_count++;
	enc->started = true;

	if (!get_encoded_packet(enc, false))
		return false;

	if (enc->packet_bytes.num) {
		int64_t dts;
		circlebuf_pop_front(&enc->dts_queue, &dts, sizeof(dts));
		/* With B-frames the decode time runs one frame ahead. */
		if (enc->use_bframes)
			dts -= packet->timebase_num;

		packet->data = enc->packet_bytes.array;
		packet->size = enc->packet_bytes.num;
		packet->type = OBS_ENCODER_VIDEO;
		packet->pts = enc->packet_pts;
		packet->dts = dts;
		packet->keyframe = enc->packet_keyframe;
		packet->priority = obs_parse_hevc_packet_priority(packet);
		packet->drop_priority = packet->priority;
		*received_packet = true;
	} else {
		*received_packet = false;
	}
	return true;
}

bool nvenc_get_extra_data(void *data, uint8_t **extra_data, size_t *size)
{
	struct nvenc_encoder *enc = data;
	if (!enc->header)
		return false;
	*extra_data = enc->header;
	*size = enc->header_size;
	return true;
}

bool nvenc_get_sei_data(void *data, uint8_t **sei, size_t *size)
{
	struct nvenc_encoder *enc = data;
	if (!enc->sei)
		return false;
	*sei = enc->sei;
	*size = enc->sei_size;
	return true;
}

bool nvenc_update(void *data, obs_data_t *settings)
{
	struct nvenc_encoder *enc = data;
	if (!enc->dyn_bitrate)
		return true;

	uint32_t bitrate = (uint32_t)obs_data_get_int(settings, "bitrate");

	NV_ENC_RECONFIGURE_PARAMS params = {.version = NV_ENC_RECONFIGURE_PARAMS_VER};
	params.reInitEncodeParams = enc->params;
	params.resetEncoder = 1;
	params.forceIDR = 1;

	/* The copied parameters point at the instance's configuration, so
	 * the new bitrate travels with them. In VBR the peak becomes the new
	 * target too. */
	enc->config.rcParams.averageBitRate = bitrate * 1000;
	enc->config.rcParams.maxBitRate = bitrate * 1000;

	if (nvenc_log_failure(enc, "nvenc_update",
			      "nv.nvEncReconfigureEncoder(enc->session, &params)",
			      nv.nvEncReconfigureEncoder(enc->session, &params)))
		return false;
	return true;
}

/* Submits the end of the stream and drains what is still queued; the
 * packets are discarded. */
static void flush_encoder(struct nvenc_encoder *enc)
{
	NV_ENC_PIC_PARAMS params = {.version = NV_ENC_PIC_PARAMS_VER};
	params.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
	params.completionEvent = enc->bitstreams.array[enc->next_slot].event;
	nv.nvEncEncodePicture(enc->session, &params);
	get_encoded_packet(enc, true);
}

void nvenc_destroy(void *data)
{
	struct nvenc_encoder *enc = data;

	if (enc->started)
		flush_encoder(enc);

	for (size_t i = 0; i < enc->textures.num; i++) {
		struct nvenc_texture *nt = &enc->textures.array[i];
		if (!nt->res)
			continue;
		if (nt->mapped_res)
			nv.nvEncUnmapInputResource(enc->session, nt->mapped_res);
		nv.nvEncUnregisterResource(enc->session, nt->res);
		nt->tex->lpVtbl->Release(nt->tex);
	}
	for (size_t i = 0; i < enc->bitstreams.num; i++) {
		struct nvenc_bitstream *bs = &enc->bitstreams.array[i];
		if (!bs->ptr)
			continue;
		nv.nvEncDestroyBitstreamBuffer(enc->session, bs->ptr);
		NV_ENC_EVENT_PARAMS params = {.version = NV_ENC_EVENT_PARAMS_VER};
		params.completionEvent = bs->event;
		nv.nvEncUnregisterAsyncEvent(enc->session, &params);
		nvenc_sys_event_close(bs->event);
	}
	if (enc->session)
		nv.nvEncDestroyEncoder(enc->session);

	for (size_t i = 0; i < enc->input_textures.num; i++) {
		struct nvenc_input_texture *it = &enc->input_textures.array[i];
		it->tex->lpVtbl->Release(it->tex);
		it->km->lpVtbl->Release(it->km);
	}

	if (enc->context)
		enc->context->lpVtbl->Release(enc->context);
	if (enc->device)
		enc->device->lpVtbl->Release(enc->device);

	bfree(enc->header);
	bfree(enc->sei);
	circlebuf_free(&enc->dts_queue);
	da_free(enc->textures);
	da_free(enc->bitstreams);
	da_free(enc->input_textures);
	da_free(enc->packet_bytes);
	bfree(enc);
}
