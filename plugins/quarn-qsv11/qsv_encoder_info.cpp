#include "qsv_encoder_info.h"
#include "mfx_enc_params.h"
#include "qsv_hevc_encoder.h"
#include "qsv_log.h"
#include "qsv_properties.h"

#include <mutex>

namespace {

const char *qsv_hevc_get_name(void *type_data)
{
	return "QUARN-Intel QuickSync HEVC Encoder";
}

void *qsv_hevc_create(obs_data_t *settings, obs_encoder_t *encoder)
{
	auto *self = new QsvHevcEncoder(encoder);
	if (self->Open(settings)) {
		// The capability is declared for the type; say so when this
		// instance's rate control cannot honour it.
		if (!RateControlFollowsBitrate(self->RateControlMethod()))
			blog(LOG_WARNING,
			     QSV_LOG_PREFIX "rate control \"%s\" keeps no bitrate: changes of "
					    "\"bitrate\" while encoding have no effect",
			     obs_data_get_string(settings, "rate_control"));
		return self;
	}
	// The destructor releases what Open made, the plug-in and the session.
	delete self;
	return nullptr;
}

void qsv_hevc_destroy(void *data)
{
	delete static_cast<QsvHevcEncoder *>(data);
}

bool qsv_hevc_encode(void *data, struct encoder_frame *frame, struct encoder_packet *packet,
		     bool *received_packet)
{
	auto *self = static_cast<QsvHevcEncoder *>(data);
	std::lock_guard lock(self->Lock());
	return self->EncodeFrame(frame, packet, received_packet);
}

bool qsv_hevc_update(void *data, obs_data_t *settings)
{
	auto *self = static_cast<QsvHevcEncoder *>(data);
	std::lock_guard lock(self->Lock());
	return self->Open(settings);
}

bool qsv_hevc_get_extra_data(void *data, uint8_t **extra_data, size_t *size)
{
	static_cast<QsvHevcEncoder *>(data)->GetExtraData(extra_data, size);
	return true;
}

bool qsv_hevc_get_sei_data(void *data, uint8_t **sei_data, size_t *size)
{
	return false;
}

void qsv_hevc_get_video_info(void *data, struct video_scale_info *info)
{
	auto *self = static_cast<QsvHevcEncoder *>(data);
	info->format = VIDEO_FORMAT_NV12;
	info->width = obs_encoder_get_width(self->Encoder());
	info->height = obs_encoder_get_height(self->Encoder());
}

struct obs_encoder_info make_info()
{
	struct obs_encoder_info info = {};
	info.id = "obs_quarn_qsv11";
	info.type = OBS_ENCODER_VIDEO;
	info.codec = "hevc";
	info.get_name = qsv_hevc_get_name;
	info.create = qsv_hevc_create;
	info.destroy = qsv_hevc_destroy;
	info.encode = qsv_hevc_encode;
	info.get_frame_size = nullptr;
	info.get_defaults = qsv_hevc_get_defaults;
	info.get_properties = qsv_hevc_get_properties;
	info.update = qsv_hevc_update;
	info.get_extra_data = qsv_hevc_get_extra_data;
	info.get_sei_data = qsv_hevc_get_sei_data;
	info.get_audio_info = nullptr;
	info.get_video_info = qsv_hevc_get_video_info;
	info.type_data = nullptr;
	info.free_type_data = nullptr;
	// update re-opens the encoder with the settings' new bitrate, so the
	// output may lower and raise it while streaming. libobs keeps the
	// capability per type; rate controls without a bitrate warn at create.
	info.caps = OBS_ENCODER_CAP_DYN_BITRATE;
	return info;
}

} // namespace

const struct obs_encoder_info qsv_hevc_encoder_info = make_info();
