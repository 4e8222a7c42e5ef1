/* The server's last status, and the rule for statuses no list names. */
#include "rtmp_status.h"

#include <string.h>

/* Looks up status members by name, copying three into the session as bounded text and judging a
   refusal by level alone. */
static AmfString member(const AmfObject *info, const char *name)
{
	AmfString key = amf_string_of(name);
	/* Starts empty, so a lookup that writes nothing yields an empty string. */
	AmfString value = {0};
	AMFProp_AsString(AMF_FindProp(info, &key, -1), &value);
	return value;
}

void RTMP_NoteStatus(RTMPSession *r, const AmfObject *info)
{
	RTMPStatusNote *note = &r->last_status;
	amf_string_copy_text(member(info, "code"), note->code, sizeof(note->code));
	amf_string_copy_text(member(info, "level"), note->level, sizeof(note->level));
	amf_string_copy_text(member(info, "description"), note->description,
			     sizeof(note->description));
}

bool RTMP_IsUnlistedRefusal(const AmfObject *info)
{
	/* A missing level compares as empty, so it is no refusal. */
	return amf_string_equal(member(info, "level"), amf_string_of("error"));
}
