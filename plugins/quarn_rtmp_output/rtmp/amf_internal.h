/* Pieces shared by the AMF sources.
 *
 * Depth-aware entry points of the AMF0 and AMF3 decoders. `depth`
 * counts the containers already open around the call; a container opened
 * at AMF_MAX_NESTING is refused, so hostile input cannot exhaust the stack. */
#pragma once

#include <stddef.h>

#include "amf.h"

int amf_prop_decode_at(AmfProperty *prop, const char *bytes, int size, bool with_name, int depth);
int amf_decode_object_at(AmfObject *obj, const char *bytes, int size, bool with_names, int depth);
int amf3_prop_decode_at(AmfProperty *prop, const char *bytes, int size, bool with_name, int depth);
int amf3_decode_at(AmfObject *obj, const char *bytes, int size, bool expect_marker, int depth);

/* True (and logged) when a container may not be opened at this depth. */
bool amf_nesting_refused(int depth);

/* Resets a property to "nothing decoded": empty name, AMF_INVALID. */
void amf_prop_init(AmfProperty *prop);

/* Makes room for one more entry in an array that grows by AMF_PROPS_STEP
 * entries whenever count is a multiple of the step. Answers the array to
 * use from now on, or NULL when memory runs out (the old one stands then). */
void *amf_grow_for_append(void *array, int32_t count, size_t entry_size);
