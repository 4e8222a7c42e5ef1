#include "hevc_leading_pictures.h"

#include <obs-nal.h>
#include <obs.h>

/* HEVC NAL unit types (the VCL ones are those below 32). */
enum {
	HEVC_NAL_RASL_N = 8,
	HEVC_NAL_RASL_R = 9,
	HEVC_NAL_BLA_W_LP = 16,
	HEVC_NAL_CRA = 21,
	HEVC_NAL_FIRST_NON_VCL = 32,
};

/* The NAL unit type of the packet's first picture slice; -1 when it has
 * none. The packet is Annex-B. */
static int first_slice_type(const struct encoder_packet *packet)
{
	const uint8_t *end = packet->data + packet->size;
	const uint8_t *nal = obs_nal_find_startcode(packet->data, end);
	while (nal < end) {
		/* Past the start code's zeros and its one. */
		while (nal < end && !*nal)
			nal++;
		if (++nal >= end)
			break;
		int type = (nal[0] >> 1) & 0x3F;
		if (type < HEVC_NAL_FIRST_NON_VCL)
			return type;
		nal = obs_nal_find_startcode(nal, end);
	}
	return -1;
}

void leading_pictures_resume(struct leading_picture_filter *filter,
			     const struct encoder_packet *packet)
{
	int type = first_slice_type(packet);
	filter->dropping = type == HEVC_NAL_CRA || type == HEVC_NAL_BLA_W_LP;
}

bool leading_pictures_drop(struct leading_picture_filter *filter,
			   const struct encoder_packet *packet)
{
	if (!filter->dropping)
		return false;
	int type = first_slice_type(packet);
	if (type == HEVC_NAL_RASL_N || type == HEVC_NAL_RASL_R)
		return true;
	filter->dropping = false;
	return false;
}

void leading_pictures_reset(struct leading_picture_filter *filter)
{
	filter->dropping = false;
}
