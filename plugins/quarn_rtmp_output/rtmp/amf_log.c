/* Debug listing of decoded AMF values. */
#include <stdio.h>

#include "amf.h"
#include "rtmp_log.h"

/* Size of each line buffer, terminator included; snprintf cuts what does not fit. The "STRING:"
   label and its tab take 8 bytes, so at most 246 bytes of a text are shown. */
#define AMF_LOG_TEXT_SIZE 255

void AMF_LogObject(const AmfObject *obj)
{
	RTMP_Log(RTMP_LOGDEBUG, "(object begin)");
	for (int32_t i = 0; i < obj->count; i++)
		AMFProp_Log(&obj->props[i]);
	RTMP_Log(RTMP_LOGDEBUG, "(object end)");
}

static int text_len(AmfString s)
{
	/* A null or negative-length view counts as empty, which keeps the precision given to "%.*s" at
	   zero or above. */
	return s.val && s.len > 0 ? s.len : 0;
}

static const char *text_val(AmfString s)
{
	return s.val ? s.val : "";
}

void AMFProp_Log(const AmfProperty *prop)
{
	if (prop->type == AMF_INVALID) {
		RTMP_Log(RTMP_LOGDEBUG, "Property: INVALID");
		return;
	}
	if (prop->type == AMF_NULL) {
		RTMP_Log(RTMP_LOGDEBUG, "Property: NULL");
		return;
	}

	char name[AMF_LOG_TEXT_SIZE];
	int name_len = text_len(prop->name);
	if (name_len) {
		/* The views are not NUL-terminated, so the precision must not exceed the real length.
		   Shorter names are padded on the left to 18 columns, longer ones are cut there. */
		if (name_len > 18)
			name_len = 18;
		snprintf(name, sizeof(name), "Name: %18.*s, ", name_len, text_val(prop->name));
	} else {
		snprintf(name, sizeof(name), "no-name.");
	}

	const char *container = NULL;
	switch (prop->type) {
	case AMF_OBJECT:
		container = "OBJECT";
		break;
	case AMF_ECMA_ARRAY:
		container = "ECMA_ARRAY";
		break;
	case AMF_STRICT_ARRAY:
		container = "STRICT_ARRAY";
		break;
	default:
		break;
	}
	if (container) {
		RTMP_Log(RTMP_LOGDEBUG, "Property: <%s%s>", name, container);
		/* Members are listed by mutual recursion with AMF_LogObject, between its begin and end
		   lines. */
		AMF_LogObject(&prop->value.object);
		return;
	}

	char value[AMF_LOG_TEXT_SIZE];
	switch (prop->type) {
	case AMF_NUMBER:
		snprintf(value, sizeof(value), "NUMBER:\t%.2f", prop->value.number);
		break;
	case AMF_BOOLEAN:
		snprintf(value, sizeof(value), "BOOLEAN:\t%s",
			 prop->value.number != 0.0 ? "TRUE" : "FALSE");
		break;
	case AMF_STRING:
		snprintf(value, sizeof(value), "STRING:\t%.*s", text_len(prop->value.text),
			 text_val(prop->value.text));
		break;
	case AMF_DATE:
		snprintf(value, sizeof(value), "DATE:\ttimestamp: %.2f, UTC offset: %d",
			 prop->value.number, prop->utcOffset);
		break;
	/* A type without a case above, such as AMF_XML_DOC, is shown by the low byte of its number. */
	default:
		snprintf(value, sizeof(value), "INVALID TYPE 0x%02x",
			 (unsigned)(prop->type & 0xFF));
		break;
	}
	RTMP_Log(RTMP_LOGDEBUG, "Property: <%s%s>", name, value);
}
