/* onMetaData per stream slot of the connection. */
#include "stream_metadata.h"

#include "audio_tracks.h"
#include "flv_enhanced_video.h"
#include "flv_mux.h"
#include "rtmp_client.h"
#include "rtmp_stream_output.h"
#include "video_packaging.h"

/* Builds and sends the onMetaData tag of each stream slot. The sender asks the builder for slots
   0, 1, 2 and so on, writes each tag to the channel of that index and stops at the first slot that
   yields none. That false is therefore the normal end of the loop, and only a failed write makes
   sending fail. */
bool mux_stream_metadata(struct rtmp_stream_output *stream, size_t index, uint8_t **tag,
			 size_t *size)
{
	*tag = NULL;
	*size = 0;
	bool multitrack = audio_in_multitrack(stream);
	if (multitrack && index > 0)
		return false;

	struct flv_stream_facts facts;
	if (!flv_read_stream_facts(stream->output, index, &facts))
		return false;
	if (facts.with_video)
		facts.video_fourcc =
			stream->video_packaging.packaging == VIDEO_PACKAGING_ENHANCED_RTMP
				? FLV_FOURCC_HVC1
				: 0;
	if (multitrack) {
		/* Stops at the first track without an encoder: with encoders on tracks 0, 1 and 3,
		   track_count ends at 2. */
		for (size_t track = 0; track < FLV_MAX_AUDIO_TRACKS; track++) {
			obs_encoder_t *audio = obs_output_get_audio_encoder(stream->output, track);
			if (!audio)
				break;
			flv_read_audio_facts(audio, &facts.tracks[track]);
			facts.track_count = track + 1;
		}
	}
	flv_mux_metadata_of(&facts, tag, size);
	return *size != 0;
}

bool send_stream_metadata(struct rtmp_stream_output *stream)
{
	for (size_t index = 0;; index++) {
		uint8_t *tag;
		size_t size;
		if (!mux_stream_metadata(stream, index, &tag, &size))
			return true;
		int result = RTMP_Write(&stream->session, (const char *)tag, (int)size, (int)index);
		bfree(tag);
		if (result < 0)
			return false;
	}
}
