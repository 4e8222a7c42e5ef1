/*
 * Action Message Format codec: AMF0 writing, AMF0 reading with the AMF3
 * subset an AMF0 stream may embed, and the big-endian integer helpers the
 * RTMP client uses for its own headers.
 *
 * The codec keeps no state. Encoders write into a caller-owned range
 * [pos, end) and answer the position after what they wrote, or NULL when it
 * does not fit (a NULL pos is passed through, so writers can be chained and
 * checked once). Decoders read from a caller-owned range of `size` bytes and
 * answer the number of bytes consumed, or -1. Decoded names and strings
 * point into the input, which must outlive every record decoded from it.
 *
 * Decoders never read or expose a byte beyond the size they are given, and
 * refuse containers nested deeper than AMF_MAX_NESTING levels.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "amf_string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Objects, arrays and AMF3 objects nested deeper than this are refused. */
#define AMF_MAX_NESTING 64

/* Property arrays grow by this many entries at a time. */
#define AMF_PROPS_STEP 16

typedef enum AmfType {
	AMF_NUMBER = 0x00,
	AMF_BOOLEAN = 0x01,
	AMF_STRING = 0x02,
	AMF_OBJECT = 0x03,
	AMF_MOVIECLIP = 0x04,
	AMF_NULL = 0x05,
	AMF_UNDEFINED = 0x06,
	AMF_REFERENCE = 0x07,
	AMF_ECMA_ARRAY = 0x08,
	AMF_OBJECT_END = 0x09,
	AMF_STRICT_ARRAY = 0x0A,
	AMF_DATE = 0x0B,
	AMF_LONG_STRING = 0x0C,
	AMF_UNSUPPORTED = 0x0D,
	AMF_RECORDSET = 0x0E,
	AMF_XML_DOC = 0x0F,
	AMF_TYPED_OBJECT = 0x10,
	AMF_AVMPLUS = 0x11,
	AMF_INVALID = 0xFF
} AmfType;

typedef enum Amf3DataType {
	AMF3_UNDEFINED = 0x00,
	AMF3_NULL = 0x01,
	AMF3_FALSE = 0x02,
	AMF3_TRUE = 0x03,
	AMF3_INTEGER = 0x04,
	AMF3_DOUBLE = 0x05,
	AMF3_STRING = 0x06,
	AMF3_XML_DOC = 0x07,
	AMF3_DATE = 0x08,
	AMF3_ARRAY = 0x09,
	AMF3_OBJECT = 0x0A,
	AMF3_XML = 0x0B
} Amf3DataType;

struct AmfProperty;

/* An object, ECMA array or strict array. Owns its property array (and,
 * through it, the arrays of nested objects), never the bytes of names or
 * strings. */
typedef struct AmfObject {
	int32_t count;
	struct AmfProperty *props; /* NULL when empty */
} AmfObject;

/* One named value. */
typedef struct AmfProperty {
	AmfString name; /* empty for array elements and unnamed values */
	int32_t type;   /* an AmfType */
	union {
		double number;    /* AMF_NUMBER, AMF_BOOLEAN (0.0/1.0), AMF_DATE (ms) */
		AmfString text;   /* AMF_STRING, AMF_XML_DOC */
		AmfObject object; /* AMF_OBJECT, AMF_ECMA_ARRAY, AMF_STRICT_ARRAY */
	} value;
	int16_t utcOffset; /* AMF_DATE only */
} AmfProperty;

/* The class description of one AMF3 object while it is decoded. */
typedef struct Amf3Traits {
	AmfString className;
	bool externalizable;
	bool dynamic;
	int32_t count;      /* sealed member names */
	AmfString *members; /* grows by AMF_PROPS_STEP entries */
} Amf3Traits;

/* Primitive writers. Each fails (NULL) when fewer than the bytes it needs
 * remain before end: 2, 3 and 4 for the integers, 9 for a number, 2 for a
 * boolean, text length + 5 for a string (in both forms); a named value needs
 * name length + 2 and then its value's own room. */
char *AMF_PutInt16(char *pos, const char *end, uint32_t value);
char *AMF_PutInt24(char *pos, const char *end, uint32_t value);
char *AMF_PutInt32(char *pos, const char *end, uint32_t value);
char *AMF_PutNumber(char *pos, const char *end, double value);
char *AMF_PutBoolean(char *pos, const char *end, bool value);
/* Below 65536 bytes: 0x02, 16-bit length, text; else 0x0C, 32-bit length. */
char *AMF_PutString(char *pos, const char *end, AmfString text);
char *AMF_PutNamedString(char *pos, const char *end, AmfString name, AmfString text);
char *AMF_PutNamedNumber(char *pos, const char *end, AmfString name, double value);
char *AMF_PutNamedBoolean(char *pos, const char *end, AmfString name, bool value);

/* Primitive readers: no bounds checks, the caller guarantees the bytes. */
uint16_t AMF_GetInt16(const char *pos);
uint32_t AMF_GetInt24(const char *pos);
uint32_t AMF_GetInt32(const char *pos);
double AMF_GetNumber(const char *pos);
/* A 16-bit length and the text after it; val NULL when the length is 0. */
void AMF_GetString(const char *pos, AmfString *out);

/* Writes one property: its name (when not empty; never for AMF_NULL), then
 * its value. Number, boolean, string, null, object, ECMA array and strict
 * array can be written; any other type fails. A container fails as a whole
 * when one of its members does not fit. */
char *AMFProp_Encode(const AmfProperty *prop, char *pos, const char *end);
/* Writes an AMF0 object: 0x03, the properties, 0x00 0x00 0x09. */
char *AMF_Encode(const AmfObject *obj, char *pos, const char *end);

/* Decodes one AMF0 value (preceded by a 16-bit-length name when with_name).
 * On failure the property holds nothing that needs clearing. */
int AMFProp_Decode(AmfProperty *prop, const char *bytes, int size, bool with_name);
/* Decodes properties up to the end marker (or the end of the input). The
 * object is emptied first without being freed. On failure the properties
 * read so far stay in the object for the caller to reset. */
int AMF_DecodeObject(AmfObject *obj, const char *bytes, int size, bool with_names);

/* Reads an AMF3 29-bit integer (1 to 4 bytes; the 4-byte form is signed).
 * Answers the bytes read, or -1 when the number runs past size. */
int AMF3ReadU29(const char *bytes, int size, int32_t *out);
/* Reads an AMF3 string: an inline text or (unsupported, read as empty) a
 * reference. Answers the bytes read, or -1 when the header or the text runs
 * past size or the length is negative. */
int AMF3ReadString(const char *bytes, int size, AmfString *out);
/* Decodes one AMF3 value, with an AMF3 string name first when with_name; an
 * empty name answers the name's bytes and leaves the property AMF_INVALID. */
int AMF3Prop_Decode(AmfProperty *prop, const char *bytes, int size, bool with_name);
/* Decodes an AMF3 object (its 0x0A marker first when expect_marker). */
int AMF3_Decode(AmfObject *obj, const char *bytes, int size, bool expect_marker);

/* Appends a copy of prop, growing the array by AMF_PROPS_STEP entries.
 * False, with the object unchanged, when memory runs out. */
bool AMF_AddProp(AmfObject *obj, const AmfProperty *prop);

/* index >= 0: the property at index; index < 0: the first property whose
 * name equals name byte for byte. Never NULL: a miss answers the shared,
 * read-only invalid property (type AMF_INVALID). */
const AmfProperty *AMF_FindProp(const AmfObject *obj, const AmfString *name, int index);
double AMFProp_AsNumber(const AmfProperty *prop);
/* The text of an AMF_STRING property, else an empty string. */
void AMFProp_AsString(const AmfProperty *prop, AmfString *out);
/* A view of an AMF_OBJECT property's object (not the array types), else an
 * empty object. The view does not own the array. */
void AMFProp_AsObject(const AmfProperty *prop, AmfObject *out);

/* Frees nested arrays, zeroes the value and sets AMF_INVALID; keeps name. */
void AMFProp_Clear(AmfProperty *prop);
/* Clears every property, frees the array, leaves an empty object. */
void AMF_ResetObject(AmfObject *obj);

void AMF_LogObject(const AmfObject *obj);
void AMFProp_Log(const AmfProperty *prop);

#ifdef __cplusplus
}
#endif
