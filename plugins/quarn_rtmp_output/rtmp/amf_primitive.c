/* Big-endian integers, numbers, booleans and strings in AMF0 form. */
#include <string.h>

#include "amf.h"

static bool room(const char *pos, const char *end, int64_t need)
{
	/* A null position counts as no room, so the Put calls can be chained and a failure in one
	   passes through the rest as NULL. */
	return pos && end && (int64_t)(end - pos) >= need;
}

char *AMF_PutInt16(char *pos, const char *end, uint32_t value)
{
	if (!room(pos, end, 2))
		return NULL;
	/* Most significant byte first: 0x1234 is written as 0x12, 0x34. Bits above the low 16 are
	   dropped, so callers check the range beforehand. */
	pos[0] = (char)(value >> 8);
	pos[1] = (char)value;
	return pos + 2;
}

char *AMF_PutInt24(char *pos, const char *end, uint32_t value)
{
	if (!room(pos, end, 3))
		return NULL;
	pos[0] = (char)(value >> 16);
	pos[1] = (char)(value >> 8);
	pos[2] = (char)value;
	return pos + 3;
}

char *AMF_PutInt32(char *pos, const char *end, uint32_t value)
{
	if (!room(pos, end, 4))
		return NULL;
	pos[0] = (char)(value >> 24);
	pos[1] = (char)(value >> 16);
	pos[2] = (char)(value >> 8);
	pos[3] = (char)value;
	return pos + 4;
}

char *AMF_PutNumber(char *pos, const char *end, double value)
{
	if (!room(pos, end, 9))
		return NULL;
	uint64_t bits;
	/* Copying the bits out lets the shifts below fix the byte order whatever the host's is: 1.0
	   goes out as 3F F0 and six zero bytes. */
	memcpy(&bits, &value, sizeof(bits));
	*pos++ = AMF_NUMBER;
	for (int i = 7; i >= 0; i--)
		*pos++ = (char)(bits >> (8 * i));
	return pos;
}

char *AMF_PutBoolean(char *pos, const char *end, bool value)
{
	if (!room(pos, end, 2))
		return NULL;
	*pos++ = AMF_BOOLEAN;
	*pos++ = value ? 0x01 : 0x00;
	return pos;
}

char *AMF_PutString(char *pos, const char *end, AmfString text)
{
	int32_t len = text.len > 0 ? text.len : 0;
	/* Both forms ask for five spare bytes beyond the text. */
	if (!room(pos, end, (int64_t)len + 5))
		return NULL;
	/* 65535 is the longest text a 16-bit length can hold; from 65536 on, the long form with its
	   32-bit length is used. */
	if (len < 65536) {
		*pos++ = AMF_STRING;
		pos = AMF_PutInt16(pos, end, (uint32_t)len);
	} else {
		*pos++ = AMF_LONG_STRING;
		pos = AMF_PutInt32(pos, end, (uint32_t)len);
	}
	if (len)
		memcpy(pos, text.val, (size_t)len);
	return pos + len;
}

/* A property name: 16-bit length and its bytes. */
static char *put_name(char *pos, const char *end, AmfString name)
{
	int32_t len = name.len > 0 ? name.len : 0;
	/* Names have no long form, so one above 65535 bytes is refused rather than written with a
	   truncated length. */
	if (len > 0xFFFF || !room(pos, end, (int64_t)len + 2))
		return NULL;
	pos = AMF_PutInt16(pos, end, (uint32_t)len);
	if (len)
		memcpy(pos, name.val, (size_t)len);
	return pos + len;
}

char *AMF_PutNamedString(char *pos, const char *end, AmfString name, AmfString text)
{
	/* If the name fits but the value does not, the answer is NULL although the name's bytes are
	   already in the buffer. The same holds for the number and boolean variants. */
	return AMF_PutString(put_name(pos, end, name), end, text);
}

char *AMF_PutNamedNumber(char *pos, const char *end, AmfString name, double value)
{
	return AMF_PutNumber(put_name(pos, end, name), end, value);
}

char *AMF_PutNamedBoolean(char *pos, const char *end, AmfString name, bool value)
{
	return AMF_PutBoolean(put_name(pos, end, name), end, value);
}

uint16_t AMF_GetInt16(const char *pos)
{
	/* Read as unsigned bytes: where char is signed, 0xFF would turn into -1 and spoil the upper
	   bits. The Get functions take no end pointer, so the caller must have checked that enough
	   bytes remain. */
	const uint8_t *b = (const uint8_t *)pos;
	return (uint16_t)((b[0] << 8) | b[1]);
}

uint32_t AMF_GetInt24(const char *pos)
{
	const uint8_t *b = (const uint8_t *)pos;
	return ((uint32_t)b[0] << 16) | ((uint32_t)b[1] << 8) | b[2];
}

uint32_t AMF_GetInt32(const char *pos)
{
	const uint8_t *b = (const uint8_t *)pos;
	/* Widened before shifting, because a top byte of 0x80 or more would not fit a signed int after
	   a shift by 24. */
	return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

double AMF_GetNumber(const char *pos)
{
	const uint8_t *b = (const uint8_t *)pos;
	uint64_t bits = 0;
	for (int i = 0; i < 8; i++)
		bits = (bits << 8) | b[i];
	double value;
	memcpy(&value, &bits, sizeof(value));
	return value;
}

void AMF_GetString(const char *pos, AmfString *out)
{
	/* Neither the length field nor the text is checked against the buffer here; amf_prop_decode_at
	   does so before calling. The result is a view into the input, not a copy. */
	out->len = AMF_GetInt16(pos);
	out->val = out->len ? pos + 2 : NULL;
}
