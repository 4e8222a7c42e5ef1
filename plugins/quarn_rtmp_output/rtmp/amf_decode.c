/* AMF0 decoding of properties and objects. */
#include <string.h>

#include "amf_internal.h"
#include "rtmp_log.h"

/* Strict array elements: count announced, each one an unnamed value. */
static int decode_strict_array(AmfObject *obj, const char *bytes, int size, int depth)
{
	if (size < 4 || amf_nesting_refused(depth))
		return -1;
	uint32_t announced = AMF_GetInt32(bytes);
	int used = 4;
	obj->count = 0;
	obj->props = NULL;
	for (uint32_t i = 0; i < announced; i++) {
		/* Each element takes at least its marker byte, so the bytes left bound the loop, not the
		   announced count: with size 10 and a count of 0xFFFFFFFF, at most six elements are read
		   before this fails. */
		if (used >= size)
			return -1;
		AmfProperty element;
		int n = amf_prop_decode_at(&element, bytes + used, size - used, false, depth + 1);
		if (n < 0)
			return -1;
		/* AMF_AddProp copies the struct, so on success obj owns whatever the element holds and the
		   local must not be cleared. On failure the local still owns it. */
		if (!AMF_AddProp(obj, &element)) {
			AMFProp_Clear(&element);
			return -1;
		}
		used += n;
	}
	return used;
}

/* A text with a length field of len_bytes (2 or 4) in front of it. */
static int decode_text(AmfString *text, const char *bytes, int remaining, int len_bytes)
{
	if (remaining < len_bytes)
		return -1;
	uint32_t len = len_bytes == 2 ? AMF_GetInt16(bytes) : AMF_GetInt32(bytes);
	/* The 32-bit length is taken as unsigned: a "negative" one can never
	 * fit and would otherwise move the read position backwards. */
	if ((int64_t)len > (int64_t)remaining - len_bytes)
		return -1;
	text->len = (int32_t)len;
	/* The view points into the input, so that buffer must outlive the decoded property. */
	text->val = len ? bytes + len_bytes : NULL;
	return len_bytes + (int)len;
}

/* The value after the marker; answers the bytes consumed after it or -1. */
static int decode_value(AmfProperty *prop, const char *marker_pos, const char *bytes, int r,
			int depth)
{
	int n;
	switch ((uint8_t)*marker_pos) {
	case AMF_NUMBER:
		if (r < 8)
			return -1;
		prop->value.number = AMF_GetNumber(bytes);
		return 8;
	case AMF_BOOLEAN:
		if (r < 1)
			return -1;
		prop->value.number = *bytes ? 1.0 : 0.0;
		return 1;
	case AMF_STRING:
		return decode_text(&prop->value.text, bytes, r, 2);
	case AMF_OBJECT:
		return amf_decode_object_at(&prop->value.object, bytes, r, true, depth);
	case AMF_MOVIECLIP:
		RTMP_Log(RTMP_LOGERROR, "AMF_MOVIECLIP reserved!");
		return -1;
	case AMF_NULL:
	case AMF_UNDEFINED:
	case AMF_UNSUPPORTED:
		/* The three markers carry no value bytes and are folded into AMF_NULL, so readers have a
		   single type to test. */
		prop->type = AMF_NULL;
		return 0;
	case AMF_REFERENCE:
		RTMP_Log(RTMP_LOGERROR, "AMF_REFERENCE not supported!");
		return -1;
	case AMF_ECMA_ARRAY:
		/* The count is not trusted: the end marker ends the array. */
		if (r < 4)
			return -1;
		n = amf_decode_object_at(&prop->value.object, bytes + 4, r - 4, true, depth);
		return n < 0 ? -1 : 4 + n;
	case AMF_OBJECT_END:
		return -1;
	case AMF_STRICT_ARRAY:
		return decode_strict_array(&prop->value.object, bytes, r, depth);
	case AMF_DATE:
		RTMP_Log(RTMP_LOGDEBUG, "AMF_DATE");
		if (r < 10)
			return -1;
		prop->value.number = AMF_GetNumber(bytes);
		prop->utcOffset = (int16_t)AMF_GetInt16(bytes + 8);
		return 10;
	case AMF_LONG_STRING:
		/* Stored as AMF_STRING because AMFProp_AsString accepts no other type; the wider length
		   field matters only while decoding. */
		prop->type = AMF_STRING;
		return decode_text(&prop->value.text, bytes, r, 4);
	case AMF_XML_DOC:
		return decode_text(&prop->value.text, bytes, r, 4);
	case AMF_RECORDSET:
		RTMP_Log(RTMP_LOGERROR, "AMF_RECORDSET reserved!");
		return -1;
	case AMF_TYPED_OBJECT:
		RTMP_Log(RTMP_LOGERROR, "AMF_TYPED_OBJECT not supported!");
		return -1;
	case AMF_AVMPLUS:
		/* The container type has to be set before the nested decode: if that fails part way,
		   AMFProp_Clear goes by the type to free the members gathered so far. */
		prop->type = AMF_OBJECT;
		return amf3_decode_at(&prop->value.object, bytes, r, true, depth);
	default:
		RTMP_Log(RTMP_LOGDEBUG, "%s - unknown datatype 0x%02x, @%p", "AMFProp_Decode",
			 (uint8_t)*marker_pos, (const void *)marker_pos);
		return -1;
	}
}

/* Decodes an optional length-prefixed name, the marker byte and the value. Answers the bytes
   consumed, or -1 with a property that owns no memory. An unnamed boolean at the start of a 5-byte
   buffer leaves 4 after the marker and 3 after its value, so the answer is 2. */
int amf_prop_decode_at(AmfProperty *prop, const char *bytes, int size, bool with_name, int depth)
{
	amf_prop_init(prop);
	if (size <= 0 || !bytes) {
		RTMP_Log(RTMP_LOGDEBUG, "%s: Empty buffer/no buffer pointer!", "AMFProp_Decode");
		return -1;
	}

	int remaining = size;
	const char *pos = bytes;
	if (with_name) {
		if (size < 4) {
			RTMP_Log(RTMP_LOGDEBUG,
				 "%s: Not enough data for decoding with name, less than 4 bytes!",
				 "AMFProp_Decode");
			return -1;
		}
		int name_len = AMF_GetInt16(pos);
		if (name_len > size - 2) {
			RTMP_Log(RTMP_LOGDEBUG,
				 "%s: Name size out of range: namesize (%d) > len (%d) - 2",
				 "AMFProp_Decode", name_len, size);
			return -1;
		}
		AMF_GetString(pos, &prop->name);
		pos += name_len + 2;
		remaining -= name_len + 2;
	}

	/* A name may fill the buffer exactly and leave no marker to read: size 10 with a name of 8
	   gives 0 here. */
	if (remaining <= 0)
		return -1;

	const char *marker_pos = pos;
	prop->type = (uint8_t)*marker_pos;
	pos++;
	remaining--;

	int n = decode_value(prop, marker_pos, pos, remaining, depth);
	if (n < 0 || n > remaining) {
		/* Release whatever a nested container had gathered, so that a
		 * failed value owns nothing. */
		AMFProp_Clear(prop);
		return -1;
	}
	remaining -= n;
	return size - remaining;
}

/* Collects properties until the end marker or until the bytes run out; either one ends the object.
   On -1 the members read so far stay in obj for the caller to release, which amf_prop_decode_at
   does for nested objects through AMFProp_Clear. */
int amf_decode_object_at(AmfObject *obj, const char *bytes, int size, bool with_names, int depth)
{
	obj->count = 0;
	obj->props = NULL;
	if (size < 0 || (size > 0 && !bytes) || amf_nesting_refused(depth))
		return -1;

	int remaining = size;
	const char *pos = bytes;
	while (remaining > 0) {
		/* Tested before decoding a property, since the marker's leading zero bytes would otherwise
		   be read as an empty name. */
		if (remaining >= 3 && AMF_GetInt24(pos) == AMF_OBJECT_END) {
			remaining -= 3;
			break;
		}
		AmfProperty prop;
		int n = amf_prop_decode_at(&prop, pos, remaining, with_names, depth + 1);
		if (n < 0)
			return -1;
		remaining -= n;
		if (remaining < 0 || !AMF_AddProp(obj, &prop)) {
			AMFProp_Clear(&prop);
			return -1;
		}
		pos += n;
	}
	return size - (remaining > 0 ? remaining : 0);
}

int AMFProp_Decode(AmfProperty *prop, const char *bytes, int size, bool with_name)
{
	return amf_prop_decode_at(prop, bytes, size, with_name, 0);
}

/* Decoding starts with no container open. The caller releases obj with AMF_ResetObject, after a
   failure as well. */
int AMF_DecodeObject(AmfObject *obj, const char *bytes, int size, bool with_names)
{
	return amf_decode_object_at(obj, bytes, size, with_names, 0);
}
