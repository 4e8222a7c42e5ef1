/* The AMF3 subset an AMF0 stream may embed: integers, strings, values and
 * objects with inline traits. References are logged and read as empty. */
#include <util/bmem.h>

#include "amf_internal.h"
#include "rtmp_log.h"

/* Names the single value of an externalizable object, which has no member name of its own. */
static const AmfString default_attribute = AMF_LITERAL("DEFAULT_ATTRIBUTE");

/* The first three bytes give 7 bits each, their high bit saying that another follows; a fourth
   gives all 8, making 29. So 0x81 0x00 reads as 128 in two bytes, and four bytes of 0xFF give
   0x1FFFFFFF, which becomes -1. */
int AMF3ReadU29(const char *bytes, int size, int32_t *out)
{
	const uint8_t *b = (const uint8_t *)bytes;
	uint32_t value = 0;
	*out = 0;
	if (!bytes)
		return -1;
	for (int i = 0; i < 3; i++) {
		if (i >= size)
			return -1;
		value = (value << 7) | (b[i] & 0x7F);
		if (!(b[i] & 0x80)) {
			*out = (int32_t)value;
			return i + 1;
		}
	}
	if (size < 4)
		return -1;
	value = (value << 8) | b[3];
	/* The four-byte form is a signed 29-bit number. */
	*out = value > 0x0FFFFFFF ? (int32_t)value - 0x20000000 : (int32_t)value;
	return 4;
}

/* The header's low bit marks inline text and the rest is its length: 0x07 means 3 bytes of text,
   so 4 bytes are consumed. The text is not copied. */
int AMF3ReadString(const char *bytes, int size, AmfString *out)
{
	int32_t header;
	out->val = NULL;
	out->len = 0;
	int n = AMF3ReadU29(bytes, size, &header);
	if (n < 0)
		return -1;
	if (header & 1) {
		/* A four-byte header can come out negative, and a negative length would pass the size
		   check below. */
		if (header < 0)
			return -1;
		int32_t len = header >> 1;
		if (len > size - n)
			return -1;
		out->len = len;
		out->val = len ? bytes + n : NULL;
		return n + len;
	}
	RTMP_Log(RTMP_LOGDEBUG, "%s, string reference, index: %d, not supported, ignoring!",
		 "AMF3ReadString", header >> 1);
	return n;
}

/* Maps AMF3 values onto AMF0 property types, so readers of a decoded object need not know which
   encoding it came from. The depth counts enclosing objects and is checked when an object is
   entered. */
int amf3_prop_decode_at(AmfProperty *prop, const char *bytes, int size, bool with_name, int depth)
{
	amf_prop_init(prop);
	if (size <= 0 || !bytes) {
		RTMP_Log(RTMP_LOGDEBUG, "empty buffer/no buffer pointer!");
		return -1;
	}

	const char *pos = bytes;
	int remaining = size;
	int n;
	if (with_name) {
		AmfString name;
		n = AMF3ReadString(pos, remaining, &name);
		if (n < 0)
			return -1;
		/* An empty name has no value after it; amf3_decode_at takes it as the end of the dynamic
		   members. */
		if (name.len == 0)
			return n;
		pos += n;
		remaining -= n;
		if (remaining <= 0)
			return -1;
		prop->name = name;
	}

	const char *marker_pos = pos;
	uint8_t marker = (uint8_t)*pos++;
	remaining--;
	int32_t u29;

	switch (marker) {
	case AMF3_UNDEFINED:
	case AMF3_NULL:
		prop->type = AMF_NULL;
		/* The marker alone is the whole value, and it is already counted. */
		n = 0;
		break;
	case AMF3_FALSE:
	case AMF3_TRUE:
		prop->type = AMF_BOOLEAN;
		prop->value.number = marker == AMF3_TRUE ? 1.0 : 0.0;
		n = 0;
		break;
	case AMF3_INTEGER:
		n = AMF3ReadU29(pos, remaining, &u29);
		if (n < 0)
			return -1;
		prop->type = AMF_NUMBER;
		prop->value.number = u29;
		break;
	case AMF3_DOUBLE:
		if (remaining < 8)
			return -1;
		prop->type = AMF_NUMBER;
		prop->value.number = AMF_GetNumber(pos);
		n = 8;
		break;
	case AMF3_STRING:
	case AMF3_XML_DOC:
	case AMF3_XML:
		n = AMF3ReadString(pos, remaining, &prop->value.text);
		if (n < 0)
			return -1;
		prop->type = AMF_STRING;
		break;
	case AMF3_DATE:
		n = AMF3ReadU29(pos, remaining, &u29);
		if (n < 0)
			return -1;
		/* A set low bit means that an 8-byte double follows. It is kept as a plain number, not as
		   AMF_DATE. */
		if (u29 & 1) {
			if (remaining - n < 8)
				return -1;
			prop->type = AMF_NUMBER;
			prop->value.number = AMF_GetNumber(pos + n);
			n += 8;
		} else {
			/* A date reference carries no value of its own here. */
			RTMP_Log(RTMP_LOGDEBUG, "AMF3_DATE reference: %d, not supported!",
				 u29 >> 1);
			prop->type = AMF_NULL;
		}
		break;
	case AMF3_OBJECT:
		prop->type = AMF_OBJECT;
		n = amf3_decode_at(&prop->value.object, pos, remaining, false, depth);
		if (n < 0) {
			/* Members added before the failure are owned by this property and must be freed here. */
			AMFProp_Clear(prop);
			return -1;
		}
		break;
	default:
		RTMP_Log(RTMP_LOGDEBUG, "%s - AMF3 unknown/unsupported datatype 0x%02x, @%p",
			 "AMF3Prop_Decode", marker, (const void *)marker_pos);
		return -1;
	}

	remaining -= n;
	if (remaining < 0) {
		AMFProp_Clear(prop);
		return -1;
	}
	return size - remaining;
}

/* Grows the list as names arrive. On failure the old array stays in traits for out_of_memory to
   free. */
static bool traits_add_member(Amf3Traits *traits, AmfString name)
{
	AmfString *members = amf_grow_for_append(traits->members, traits->count, sizeof(AmfString));
	if (!members)
		return false;
	traits->members = members;
	traits->members[traits->count++] = name;
	return true;
}

/* Answers the full size rather than -1, so the caller keeps the properties read so far and looks
   for nothing more in this input. */
static int invalid_class_encoding(Amf3Traits *traits, int size)
{
	RTMP_Log(RTMP_LOGDEBUG, "%s, invalid class encoding!", "AMF3_Decode");
	bfree(traits->members);
	return size;
}

/* A member value that does not decode leaves no way to find the next one:
 * the object keeps what it has and the rest of the input is skipped. */
static int failed_member(Amf3Traits *traits, int size)
{
	RTMP_Log(RTMP_LOGDEBUG, "%s, failed to decode AMF3 property!", "AMF3_Decode");
	bfree(traits->members);
	return size;
}

/* Pass the property when it was decoded but not yet added: its nested arrays still belong to it,
   not to the object. */
static int out_of_memory(Amf3Traits *traits, AmfProperty *prop)
{
	if (prop)
		AMFProp_Clear(prop);
	bfree(traits->members);
	return -1;
}

/* Reads the header, then the class description, then the values. The object is emptied without
   being freed, so it must not own an array on entry; after -1 it may hold properties the caller
   has to reset. */
int amf3_decode_at(AmfObject *obj, const char *bytes, int size, bool expect_marker, int depth)
{
	obj->count = 0;
	obj->props = NULL;
	if (size < 0 || (size > 0 && !bytes) || amf_nesting_refused(depth))
		return -1;

	const char *pos = bytes;
	int remaining = size;
	int n;
	if (expect_marker) {
		if (remaining < 1)
			return -1;
		if ((uint8_t)*pos != AMF3_OBJECT)
			RTMP_Log(RTMP_LOGERROR, "AMF3 Object encapsulated in AMF stream does not "
						"start with AMF3_OBJECT!");
		pos++;
		remaining--;
	}

	int32_t ref;
	n = AMF3ReadU29(pos, remaining, &ref);
	if (n < 0)
		return -1;
	pos += n;
	remaining -= n;

	/* A reference succeeds with an empty object. */
	if (!(ref & 1)) {
		RTMP_Log(RTMP_LOGDEBUG, "Object reference, index: %d", ref >> 1);
		return size - remaining;
	}

	Amf3Traits traits = {0};
	/* Above the inline bit come inline traits, externalizable, dynamic and the member count. So
	   0x2B (binary 10 1011) is a dynamic class, not externalizable, with 2 sealed members. */
	if (ref & 2) {
		traits.externalizable = (ref >> 2) & 1;
		traits.dynamic = (ref >> 3) & 1;
		int32_t announced = ref >> 4;
		n = AMF3ReadString(pos, remaining, &traits.className);
		if (n < 0)
			return invalid_class_encoding(&traits, size);
		pos += n;
		remaining -= n;
		RTMP_Log(RTMP_LOGDEBUG,
			 "Class name: %.*s, externalizable: %d, dynamic: %d, classMembers: %d",
			 traits.className.len, traits.className.val ? traits.className.val : "",
			 traits.externalizable, traits.dynamic, announced);
		/* Nothing is allocated from the announced count: a name takes at least one byte, so an
		   oversized count ends when the input does. */
		for (int32_t i = 0; i < announced; i++) {
			AmfString member;
			if (remaining <= 0)
				return invalid_class_encoding(&traits, size);
			n = AMF3ReadString(pos, remaining, &member);
			if (n < 0)
				return invalid_class_encoding(&traits, size);
			pos += n;
			remaining -= n;
			RTMP_Log(RTMP_LOGDEBUG, "Member: %.*s", member.len,
				 member.val ? member.val : "");
			if (!traits_add_member(&traits, member))
				return out_of_memory(&traits, NULL);
		}
	} else {
		/* The traits stay zeroed, so no values are read and the object stays empty. */
		RTMP_Log(RTMP_LOGDEBUG, "Class reference: %d", ref >> 2);
	}

	AmfProperty prop;
	if (traits.externalizable) {
		RTMP_Log(RTMP_LOGDEBUG, "Externalizable, TODO check");
		n = amf3_prop_decode_at(&prop, pos, remaining, false, depth + 1);
		if (n < 0) {
			RTMP_Log(RTMP_LOGDEBUG, "%s, failed to decode AMF3 property!",
				 "AMF3_Decode");
		} else {
			pos += n;
			remaining -= n;
			/* Set after decoding, because decoding starts by resetting the property. */
			prop.name = default_attribute;
			if (!AMF_AddProp(obj, &prop))
				return out_of_memory(&traits, &prop);
		}
	} else {
		/* Sealed values follow in the order of the names, without repeating them. */
		for (int32_t i = 0; i < traits.count; i++) {
			if (remaining <= 0)
				return invalid_class_encoding(&traits, size);
			n = amf3_prop_decode_at(&prop, pos, remaining, false, depth + 1);
			if (n < 0)
				return failed_member(&traits, size);
			pos += n;
			remaining -= n;
			prop.name = traits.members[i];
			if (!AMF_AddProp(obj, &prop))
				return out_of_memory(&traits, &prop);
		}
		/* Dynamic members carry their own names. The closing empty name is counted before the loop
		   ends, so the answer covers it and the next value starts right behind. */
		while (traits.dynamic) {
			if (remaining <= 0)
				return invalid_class_encoding(&traits, size);
			n = amf3_prop_decode_at(&prop, pos, remaining, true, depth + 1);
			if (n < 0)
				return failed_member(&traits, size);
			pos += n;
			remaining -= n;
			if (prop.name.len == 0)
				break;
			if (!AMF_AddProp(obj, &prop))
				return out_of_memory(&traits, &prop);
		}
	}

	RTMP_Log(RTMP_LOGDEBUG, "class object!");
	/* Only the name list is freed; the names point into the input, and the properties keep using
	   them. */
	bfree(traits.members);
	return size - remaining;
}

int AMF3Prop_Decode(AmfProperty *prop, const char *bytes, int size, bool with_name)
{
	return amf3_prop_decode_at(prop, bytes, size, with_name, 0);
}

int AMF3_Decode(AmfObject *obj, const char *bytes, int size, bool expect_marker)
{
	return amf3_decode_at(obj, bytes, size, expect_marker, 0);
}
