/* The leading pictures a stream resumed after dropped frames cannot decode.
 *
 * An HEVC CRA picture (and a BLA picture with leading pictures) may be
 * followed, in decode order, by RASL pictures: pictures shown before it that
 * refer to pictures before it. When the output has dropped frames and resumes
 * at such a picture, the pictures they refer to are gone. A decoder that
 * starts at the picture skips them; one that has decoded the stream so far
 * cannot know, looks for the missing references and shows corruption. So the
 * output drops them too: they are exactly the pictures a decoder starting
 * there would skip. */
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

struct encoder_packet;

struct leading_picture_filter {
	bool dropping; /* resumed at a random access point, its RASL pictures to go */
};

/* The output resumes at `packet` (a video packet) after dropping frames
 * before it: its RASL pictures are to be dropped when it may have any. */
void leading_pictures_resume(struct leading_picture_filter *filter,
			     const struct encoder_packet *packet);

/* Whether an arriving video packet is such a RASL picture. The first other
 * picture ends the dropping: RASL pictures come before every trailing
 * picture of their random access point. */
bool leading_pictures_drop(struct leading_picture_filter *filter,
			   const struct encoder_packet *packet);

/* A new connection starts with nothing to drop. */
void leading_pictures_reset(struct leading_picture_filter *filter);

#ifdef __cplusplus
}
#endif
