/* Property arrays: growth, lookup, typed access and release. */
#include <string.h>

#include <util/bmem.h>

#include "amf_internal.h"

/* Shared "not found" answer of AMF_FindProp, so callers get a property to read and never a null
   pointer. */
static const AmfProperty amf_invalid_prop = {.name = {NULL, 0}, .type = AMF_INVALID};

void *amf_grow_for_append(void *array, int32_t count, size_t entry_size)
{
	if (count < 0 || count > INT32_MAX - AMF_PROPS_STEP)
		return NULL;
	/* Capacity is not stored but implied by count: between multiples of the step there is still
	   room, and at a multiple, zero included, the array is full. Entries must therefore be added
	   one at a time. */
	if (count % AMF_PROPS_STEP != 0)
		return array;
	return brealloc(array, ((size_t)count + AMF_PROPS_STEP) * entry_size);
}

bool AMF_AddProp(AmfObject *obj, const AmfProperty *prop)
{
	AmfProperty *props = amf_grow_for_append(obj->props, obj->count, sizeof(AmfProperty));
	if (!props)
		return false;
	obj->props = props;
	obj->props[obj->count++] = *prop;
	return true;
}

const AmfProperty *AMF_FindProp(const AmfObject *obj, const AmfString *name, int index)
{
	/* An index of zero or more selects by position and ignores the name; a negative one searches
	   by name, and the first of several duplicates wins. */
	if (index >= 0) {
		if (index < obj->count)
			return &obj->props[index];
		return &amf_invalid_prop;
	}
	if (!name)
		return &amf_invalid_prop;
	for (int32_t i = 0; i < obj->count; i++) {
		if (amf_string_equal(obj->props[i].name, *name))
			return &obj->props[i];
	}
	return &amf_invalid_prop;
}

double AMFProp_AsNumber(const AmfProperty *prop)
{
	return prop->value.number;
}

void AMFProp_AsString(const AmfProperty *prop, AmfString *out)
{
	if (prop->type == AMF_STRING) {
		*out = prop->value.text;
	} else {
		out->val = NULL;
		out->len = 0;
	}
}

void AMFProp_AsObject(const AmfProperty *prop, AmfObject *out)
{
	/* ECMA and strict arrays come out as empty here. The copy shares its members with prop, so
	   only one of the two may be reset. */
	if (prop->type == AMF_OBJECT) {
		*out = prop->value.object;
	} else {
		out->count = 0;
		out->props = NULL;
	}
}

void AMFProp_Clear(AmfProperty *prop)
{
	/* The members must be released before the memset below erases the pointer to them. */
	if (prop->type == AMF_OBJECT || prop->type == AMF_ECMA_ARRAY ||
	    prop->type == AMF_STRICT_ARRAY)
		AMF_ResetObject(&prop->value.object);
	memset(&prop->value, 0, sizeof(prop->value));
	prop->type = AMF_INVALID;
}

void AMF_ResetObject(AmfObject *obj)
{
	for (int32_t i = 0; i < obj->count; i++)
		AMFProp_Clear(&obj->props[i]);
	bfree(obj->props);
	/* Left empty, the object can be reset again or filled anew. */
	obj->count = 0;
	obj->props = NULL;
}
