/* What both AMF decoders share below them: the nesting limit and the empty
 * property a decode starts from. */
#include <string.h>

#include "amf_internal.h"
#include "rtmp_log.h"

bool amf_nesting_refused(int depth)
{
	if (depth < AMF_MAX_NESTING)
		return false;
	RTMP_Log(RTMP_LOGERROR, "AMF values nested deeper than %d levels, refusing",
		 AMF_MAX_NESTING);
	return true;
}

void amf_prop_init(AmfProperty *prop)
{
	memset(prop, 0, sizeof(*prop));
	prop->type = AMF_INVALID;
}
