/* Enhanced RTMP's negotiation in connect: the client's offer and the
 * server's answer. */
#include "rtmp_enhanced.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define WILDCARD "*"

/* A named object of number members, one per FourCC. */
static char *put_info_map(char *pos, const char *end, AmfString name, AmfString fourcc,
			  int32_t flags)
{
	/* The map points at member and member borrows the FourCC text, so both must stay in scope
	   until the encode below. An "hvc1" with flags 2 comes out as name {hvc1: 2}. */
	AmfProperty member = {0};
	member.name = fourcc;
	member.type = AMF_NUMBER;
	member.value.number = (double)flags;
	AmfProperty map = {0};
	map.name = name;
	map.type = AMF_OBJECT;
	map.value.object.count = 1;
	map.value.object.props = &member;
	/* A null pos from an earlier write that did not fit passes straight through, so calls can be
	   chained and checked once at the end. */
	return pos ? AMFProp_Encode(&map, pos, end) : NULL;
}

char *RTMP_PutEnhancedOffer(const RTMPEnhancedOffer *offer, char *pos, const char *end)
{
	/* Without a video FourCC the audio codec and capsEx are left out too, and pos comes back
	   unchanged. */
	if (!pos || offer->video_fourcc.len <= 0)
		return pos;

	AmfProperty element = {0};
	element.type = AMF_STRING;
	element.value.text = offer->video_fourcc;
	AmfProperty list = {0};
	list.name = (AmfString)AMF_LITERAL("fourCcList");
	list.type = AMF_STRICT_ARRAY;
	list.value.object.count = 1;
	list.value.object.props = &element;
	pos = AMFProp_Encode(&list, pos, end);

	/* A publisher encodes what it sends. */
	pos = put_info_map(pos, end, (AmfString)AMF_LITERAL("videoFourCcInfoMap"),
			   offer->video_fourcc, RTMP_FOURCC_CAN_ENCODE);
	if (offer->audio_fourcc.len > 0)
		pos = put_info_map(pos, end, (AmfString)AMF_LITERAL("audioFourCcInfoMap"),
				   offer->audio_fourcc, RTMP_FOURCC_CAN_ENCODE);
	if (pos)
		pos = AMF_PutNamedNumber(pos, end, (AmfString)AMF_LITERAL("capsEx"),
					 (double)offer->caps_ex);
	return pos;
}

/* An object or ECMA array property's members; else none. */
static AmfObject members_of(const AmfProperty *prop)
{
	/* Any other type, including the invalid one, gives a count of 0, so the callers' loops do
	   nothing. */
	AmfObject out = {0};
	if (prop->type == AMF_OBJECT || prop->type == AMF_ECMA_ARRAY ||
	    prop->type == AMF_STRICT_ARRAY)
		out = prop->value.object;
	return out;
}

/* A FourCC (or "*") as a C text; false for anything else. */
static bool fourcc_text(AmfString s, char out[5])
{
	/* The length is tested before the copy because out holds four characters and the NUL; "av1"
	   fails the next test, as only "*" may be shorter than four. */
	if (s.len <= 0 || s.len > 4 || !s.val)
		return false;
	if (s.len != 4 && !(s.len == 1 && s.val[0] == '*'))
		return false;
	memcpy(out, s.val, (size_t)s.len);
	out[s.len] = '\0';
	return true;
}

static void read_list(RTMPServerCaps *caps, const AmfProperty *prop)
{
	AmfObject list = members_of(prop);
	/* list_count is also the next free slot. A refused text leaves it where it is, so the
	   following element reuses the slot; elements beyond the maximum are dropped. */
	for (int i = 0; i < list.count && caps->list_count < RTMP_SERVER_CODECS_MAX; i++) {
		AmfString text;
		AMFProp_AsString(&list.props[i], &text);
		if (fourcc_text(text, caps->list[caps->list_count]))
			caps->list_count++;
	}
}

static void read_info_map(RTMPServerCodec *codecs, int *count, const AmfProperty *prop)
{
	AmfObject map = members_of(prop);
	for (int i = 0; i < map.count && *count < RTMP_SERVER_CODECS_MAX; i++) {
		const AmfProperty *member = &map.props[i];
		if (member->type != AMF_NUMBER)
			continue;
		RTMPServerCodec *codec = &codecs[*count];
		if (!fourcc_text(member->name, codec->fourcc))
			continue;
		double flags = member->value.number;
		/* The range test comes before the cast because converting an out-of-range double is
		   undefined in C. 5.0 gives 5, while -1, 3e9 and NaN give 0; the codec is still counted,
		   but with no flags set. */
		codec->flags = flags >= 0 && flags <= INT32_MAX ? (int32_t)flags : 0;
		(*count)++;
	}
}

/* Reads whichever of the members one object of the answer carries. */
static void read_answer_object(RTMPServerCaps *caps, const AmfProperty *value)
{
	if (value->type != AMF_OBJECT && value->type != AMF_ECMA_ARRAY)
		return;
	const AmfObject *obj = &value->value.object;
	const AmfProperty *list = AMF_FindProp(obj, &(AmfString)AMF_LITERAL("fourCcList"), -1);
	const AmfProperty *video =
		AMF_FindProp(obj, &(AmfString)AMF_LITERAL("videoFourCcInfoMap"), -1);
	const AmfProperty *audio =
		AMF_FindProp(obj, &(AmfString)AMF_LITERAL("audioFourCcInfoMap"), -1);
	const AmfProperty *caps_ex = AMF_FindProp(obj, &(AmfString)AMF_LITERAL("capsEx"), -1);

	/* Testing the count lets the second object supply a list when the first had none or held no
	   usable entry. enhanced is set even if no entry is usable. */
	if (list->type != AMF_INVALID && caps->list_count == 0) {
		caps->enhanced = true;
		read_list(caps, list);
	}
	if (video->type != AMF_INVALID && caps->video_count == 0) {
		caps->enhanced = true;
		read_info_map(caps->video, &caps->video_count, video);
	}
	if (audio->type != AMF_INVALID && caps->audio_count == 0) {
		caps->enhanced = true;
		read_info_map(caps->audio, &caps->audio_count, audio);
	}
	/* Here a flag marks the value as read, since 0 is a valid capsEx; the first object that
	   carries a number wins. */
	if (caps_ex->type == AMF_NUMBER && !caps->has_caps_ex) {
		caps->enhanced = true;
		caps->has_caps_ex = true;
		double value_ex = caps_ex->value.number;
		caps->caps_ex = value_ex >= 0 && value_ex <= INT32_MAX ? (int32_t)value_ex : 0;
	}
}

void RTMP_ReadServerCaps(RTMPServerCaps *caps, const AmfObject *result)
{
	/* The counts must be zero before reading, because read_answer_object fills only what is still
	   empty. */
	memset(caps, 0, sizeof(*caps));
	caps->answered = true;
	/* The properties first; what they lack may be in the information
	 * object. */
	read_answer_object(caps, AMF_FindProp(result, NULL, 2));
	read_answer_object(caps, AMF_FindProp(result, NULL, 3));
}

static bool matches(const char *named, const char *fourcc)
{
	/* The wildcard counts only on the server's side; a "*" passed as fourcc matches nothing but
	   another "*". */
	return strcmp(named, fourcc) == 0 || strcmp(named, WILDCARD) == 0;
}

static bool takes(const RTMPServerCaps *caps, const RTMPServerCodec *codecs, int count,
		  const char *fourcc)
{
	/* List entries have no flags, so being named is enough, whatever an info map says about the
	   same codec. */
	for (int i = 0; i < caps->list_count; i++) {
		if (matches(caps->list[i], fourcc))
			return true;
	}
	for (int i = 0; i < count; i++) {
		/* Flags of 5 pass and flags of 2 (encode only) do not. A failed entry does not end the
		   search, so a later "*" can still accept the codec. */
		if (matches(codecs[i].fourcc, fourcc) &&
		    (codecs[i].flags & (RTMP_FOURCC_CAN_DECODE | RTMP_FOURCC_CAN_FORWARD)))
			return true;
	}
	return false;
}

bool RTMP_ServerTakesVideo(const RTMPServerCaps *caps, const char *fourcc)
{
	return takes(caps, caps->video, caps->video_count, fourcc);
}

bool RTMP_ServerTakesAudio(const RTMPServerCaps *caps, const char *fourcc)
{
	return takes(caps, caps->audio, caps->audio_count, fourcc);
}

/* Appends to a bounded text; a text that runs out of room is cut. */
typedef struct TextOut {
	char *out;
	size_t size;
	/* Length so far without the NUL; it stays below size. */
	size_t used;
} TextOut;

static void append(TextOut *t, const char *format, ...)
{
	if (t->used + 1 >= t->size)
		return;
	va_list args;
	va_start(args, format);
	int n = vsnprintf(t->out + t->used, t->size - t->used, format, args);
	va_end(args);
	if (n < 0)
		return;
	/* vsnprintf answers the length it wanted, not what it wrote. With size 10, used 6 and n 8 the
	   sum is 14, cut back to 9, where the NUL sits; later appends then return at once. */
	t->used += (size_t)n;
	if (t->used >= t->size)
		t->used = t->size - 1;
}

static void describe_map(TextOut *t, const char *name, const RTMPServerCodec *codecs, int count)
{
	append(t, "%s%s {", t->used ? ", " : "", name);
	for (int i = 0; i < count; i++)
		append(t, "%s%s: %d", i ? ", " : "", codecs[i].fourcc, (int)codecs[i].flags);
	append(t, "}");
}

const char *RTMP_DescribeServerCaps(const RTMPServerCaps *caps, char *out, size_t size)
{
	if (!size)
		return out;
	/* Terminated up front because append writes nothing when size is 1. An enhanced answer without
	   usable entries or capsEx also leaves the text empty. */
	out[0] = '\0';
	TextOut t = {out, size, 0};
	if (!caps->enhanced) {
		append(&t, "no enhanced RTMP answer");
		return out;
	}
	if (caps->list_count) {
		append(&t, "fourCcList [");
		for (int i = 0; i < caps->list_count; i++)
			append(&t, "%s%s", i ? ", " : "", caps->list[i]);
		append(&t, "]");
	}
	if (caps->video_count)
		describe_map(&t, "videoFourCcInfoMap", caps->video, caps->video_count);
	if (caps->audio_count)
		describe_map(&t, "audioFourCcInfoMap", caps->audio, caps->audio_count);
	if (caps->has_caps_ex)
		append(&t, "%scapsEx %d", t.used ? ", " : "", (int)caps->caps_ex);
	return out;
}
