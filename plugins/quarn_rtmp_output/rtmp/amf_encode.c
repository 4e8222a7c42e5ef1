/* AMF0 encoding of properties, objects and arrays. */
#include "amf.h"
#include "rtmp_log.h"

/* True when fewer than need + 1 bytes remain: the containers and the
 * property header keep one byte of slack beyond what they write. */
static bool at_or_beyond(const char *pos, const char *end, int64_t need)
{
	return !pos || !end || (int64_t)(end - pos) <= need;
}

static char *put_marker_and_count(char *pos, const char *end, AmfType marker, int32_t count)
{
	if (at_or_beyond(pos, end, 4))
		return NULL;
	*pos++ = (char)marker;
	return AMF_PutInt32(pos, end, (uint32_t)count);
}

/* Encodes the members in order. A member that does not fit fails the whole
 * container: a partial container would carry a count or a shape that its
 * bytes do not match. */
static char *put_members(const AmfObject *obj, char *pos, const char *end)
{
	for (int32_t i = 0; i < obj->count && pos; i++) {
		char *next = AMFProp_Encode(&obj->props[i], pos, end);
		if (!next)
			RTMP_Log(RTMP_LOGERROR,
				 "AMF_Encode - failed to encode property in index %d", i);
		pos = next;
	}
	return pos;
}

static char *put_end_marker(char *pos, const char *end)
{
	if (at_or_beyond(pos, end, 3))
		return NULL;
	return AMF_PutInt24(pos, end, AMF_OBJECT_END);
}

char *AMF_Encode(const AmfObject *obj, char *pos, const char *end)
{
	if (at_or_beyond(pos, end, 4))
		return NULL;
	*pos++ = AMF_OBJECT;
	pos = put_members(obj, pos, end);
	return put_end_marker(pos, end);
}

char *AMFProp_Encode(const AmfProperty *prop, char *pos, const char *end)
{
	if (prop->type == AMF_INVALID || !pos)
		return NULL;

	if (prop->type != AMF_NULL) {
		int32_t name_len = prop->name.len > 0 ? prop->name.len : 0;
		if (name_len > 0xFFFF || at_or_beyond(pos, end, (int64_t)name_len + 3))
			return NULL;
		if (name_len) {
			pos = AMF_PutInt16(pos, end, (uint32_t)name_len);
			for (int32_t i = 0; i < name_len; i++)
				*pos++ = prop->name.val[i];
		}
	}

	switch (prop->type) {
	case AMF_NUMBER:
		return AMF_PutNumber(pos, end, prop->value.number);
	case AMF_BOOLEAN:
		return AMF_PutBoolean(pos, end, prop->value.number != 0.0);
	case AMF_STRING:
		return AMF_PutString(pos, end, prop->value.text);
	case AMF_NULL:
		if (at_or_beyond(pos, end, 1))
			return NULL;
		*pos++ = AMF_NULL;
		return pos;
	case AMF_OBJECT:
		return AMF_Encode(&prop->value.object, pos, end);
	case AMF_ECMA_ARRAY:
		pos = put_marker_and_count(pos, end, AMF_ECMA_ARRAY, prop->value.object.count);
		pos = put_members(&prop->value.object, pos, end);
		return put_end_marker(pos, end);
	case AMF_STRICT_ARRAY:
		pos = put_marker_and_count(pos, end, AMF_STRICT_ARRAY, prop->value.object.count);
		return put_members(&prop->value.object, pos, end);
	default:
		RTMP_Log(RTMP_LOGERROR, "%s, invalid type. %d", "AMFProp_Encode", prop->type);
		return NULL;
	}
}
