/*
 * The libobs functions of host objects (outputs, encoders, services, data,
 * properties, modules, procedure handlers, text lookups) for programs that
 * run the send path without a libobs host. There are no such objects here:
 * every function answers as libobs answers for a null object (nothing, 0,
 * false, an empty text), which is all a program without a host hands them.
 * Handed an object nonetheless, it ends the program saying which function
 * needed a host, instead of pretending.
 */
#include <callback/calldata.h>
#include <callback/proc.h>
#include <obs-module.h>
#include <obs.h>
#include <util/text-lookup.h>
#include <util/threading.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Lets code that calls libobs host functions run in a process without a host. The object functions
   pass their handle to NO_OBJECT: null falls through to a neutral return value, anything else
   reaches needs_host, which prints the function's name and aborts. obs_register_output_s and
   obs_properties_create have no handle to test and call needs_host outright. The null results fit
   together: a null output yields null settings and encoders, which the getters accept in turn. The
   two packet functions at the end do real work, sharing encoded data between packet structs
   through an atomic count. */
static void needs_host(const char *function)
{
	fprintf(stderr, "libobs stand-in: %s needs a libobs host, which this program has not\n",
		function);
	abort();
}

/* This has to be a macro: __func__ then expands inside the calling function, so the message names,
   say, obs_data_get_int. The do/while form makes it one statement that takes a semicolon. Because
   needs_host aborts, the return after it is reached only for a null object. */
#define NO_OBJECT(object)                   \
	do {                                \
		if (object)                 \
			needs_host(__func__); \
	} while (0)

size_t audio_output_get_channels(const audio_t *audio)
{
	NO_OBJECT(audio);
	return 0;
}

/* Callers that divide by the rate have to allow for 0.0. */
double video_output_get_frame_rate(const video_t *video)
{
	NO_OBJECT(video);
	return 0.0;
}

void calldata_set_data(calldata_t *data, const char *name, const void *in, size_t new_size)
{
	(void)name, (void)in, (void)new_size;
	NO_OBJECT(data);
}

void proc_handler_add(proc_handler_t *handler, const char *decl_string, proc_handler_proc_t proc,
		      void *data)
{
	(void)decl_string, (void)proc, (void)data;
	NO_OBJECT(handler);
}

void text_lookup_destroy(lookup_t *lookup)
{
	NO_OBJECT(lookup);
}

/* The false result leaves *out unwritten, so a caller must test the result or set its pointer
   beforehand. */
bool text_lookup_getstr(lookup_t *lookup, const char *lookup_val, const char **out)
{
	(void)lookup_val, (void)out;
	NO_OBJECT(lookup);
	return false;
}

lookup_t *obs_module_load_locale(obs_module_t *module, const char *default_locale,
				 const char *locale)
{
	(void)default_locale, (void)locale;
	NO_OBJECT(module);
	return NULL;
}

/* An output's description is not a nullable handle, so there is no harmless case to answer and
   each call aborts. */
void obs_register_output_s(const struct obs_output_info *info, size_t size)
{
	(void)info, (void)size;
	needs_host(__func__);
}

/* Aborts on each call, since there is no argument whose absence could excuse it. The return only
   satisfies the signature. */
obs_properties_t *obs_properties_create(void)
{
	needs_host(__func__);
	return NULL;
}

/* The null property returned here may be passed on to obs_property_list_add_string, which accepts
   it. */
obs_property_t *obs_properties_add_bool(obs_properties_t *props, const char *name,
					const char *description)
{
	(void)name, (void)description;
	NO_OBJECT(props);
	return NULL;
}

obs_property_t *obs_properties_add_int(obs_properties_t *props, const char *name,
				       const char *description, int min, int max, int step)
{
	(void)name, (void)description, (void)min, (void)max, (void)step;
	NO_OBJECT(props);
	return NULL;
}

obs_property_t *obs_properties_add_list(obs_properties_t *props, const char *name,
					const char *description, enum obs_combo_type type,
					enum obs_combo_format format)
{
	(void)name, (void)description, (void)type, (void)format;
	NO_OBJECT(props);
	return NULL;
}

size_t obs_property_list_add_string(obs_property_t *p, const char *name, const char *val)
{
	(void)name, (void)val;
	NO_OBJECT(p);
	return 0;
}

/* --- data ---------------------------------------------------------------- */

void obs_data_release(obs_data_t *data)
{
	NO_OBJECT(data);
}

/* Nothing is stored for null data: after setting a value of 5, obs_data_get_int on the same null
   pointer still answers 0. The default setters below behave alike. */
void obs_data_set_int(obs_data_t *data, const char *name, long long val)
{
	(void)name, (void)val;
	NO_OBJECT(data);
}

void obs_data_set_default_string(obs_data_t *data, const char *name, const char *val)
{
	(void)name, (void)val;
	NO_OBJECT(data);
}

void obs_data_set_default_int(obs_data_t *data, const char *name, long long val)
{
	(void)name, (void)val;
	NO_OBJECT(data);
}

void obs_data_set_default_bool(obs_data_t *data, const char *name, bool val)
{
	(void)name, (void)val;
	NO_OBJECT(data);
}

/* Gives a static empty text, not NULL as the output, encoder and service text getters do, so the
   result can be read without a null check and must not be freed. */
const char *obs_data_get_string(obs_data_t *data, const char *name)
{
	(void)name;
	NO_OBJECT(data);
	return "";
}

long long obs_data_get_int(obs_data_t *data, const char *name)
{
	(void)name;
	NO_OBJECT(data);
	return 0;
}

double obs_data_get_double(obs_data_t *data, const char *name)
{
	(void)name;
	NO_OBJECT(data);
	return 0.0;
}

bool obs_data_get_bool(obs_data_t *data, const char *name)
{
	(void)name;
	NO_OBJECT(data);
	return false;
}

/* --- outputs, encoders and services -------------------------------------- */

const char *obs_output_get_name(const obs_output_t *output)
{
	NO_OBJECT(output);
	return NULL;
}

uint32_t obs_output_get_delay(const obs_output_t *output)
{
	NO_OBJECT(output);
	return 0;
}

/* The null settings can go straight into the obs_data getters and obs_data_release, which take
   null. */
obs_data_t *obs_output_get_settings(const obs_output_t *output)
{
	NO_OBJECT(output);
	return NULL;
}

proc_handler_t *obs_output_get_proc_handler(const obs_output_t *output)
{
	NO_OBJECT(output);
	return NULL;
}

obs_encoder_t *obs_output_get_video_encoder(const obs_output_t *output)
{
	NO_OBJECT(output);
	return NULL;
}

obs_encoder_t *obs_output_get_audio_encoder(const obs_output_t *output, size_t idx)
{
	(void)idx;
	NO_OBJECT(output);
	return NULL;
}

obs_service_t *obs_output_get_service(const obs_output_t *output)
{
	NO_OBJECT(output);
	return NULL;
}

void obs_output_set_last_error(obs_output_t *output, const char *message)
{
	(void)message;
	NO_OBJECT(output);
}

/* This and the next two functions answer false, so a start sequence that checks them ends here
   without capturing. */
bool obs_output_can_begin_data_capture(const obs_output_t *output, uint32_t flags)
{
	(void)flags;
	NO_OBJECT(output);
	return false;
}

bool obs_output_initialize_encoders(obs_output_t *output, uint32_t flags)
{
	(void)flags;
	NO_OBJECT(output);
	return false;
}

bool obs_output_begin_data_capture(obs_output_t *output, uint32_t flags)
{
	(void)flags;
	NO_OBJECT(output);
	return false;
}

void obs_output_end_data_capture(obs_output_t *output)
{
	NO_OBJECT(output);
}

void obs_output_signal_stop(obs_output_t *output, int code)
{
	(void)code;
	NO_OBJECT(output);
}

const char *obs_encoder_get_name(const obs_encoder_t *encoder)
{
	NO_OBJECT(encoder);
	return NULL;
}

uint32_t obs_encoder_get_width(const obs_encoder_t *encoder)
{
	NO_OBJECT(encoder);
	return 0;
}

uint32_t obs_encoder_get_height(const obs_encoder_t *encoder)
{
	NO_OBJECT(encoder);
	return 0;
}

uint32_t obs_encoder_get_sample_rate(const obs_encoder_t *encoder)
{
	NO_OBJECT(encoder);
	return 0;
}

void obs_encoder_update(obs_encoder_t *encoder, obs_data_t *settings)
{
	(void)settings;
	NO_OBJECT(encoder);
}

/* On false neither *extra_data nor *size is written, so they must not be read. */
bool obs_encoder_get_extra_data(const obs_encoder_t *encoder, uint8_t **extra_data, size_t *size)
{
	(void)extra_data, (void)size;
	NO_OBJECT(encoder);
	return false;
}

obs_data_t *obs_encoder_get_settings(const obs_encoder_t *encoder)
{
	NO_OBJECT(encoder);
	return NULL;
}

/* Null here leads to a frame rate of 0.0 from video_output_get_frame_rate. */
video_t *obs_encoder_video(const obs_encoder_t *encoder)
{
	NO_OBJECT(encoder);
	return NULL;
}

audio_t *obs_encoder_audio(const obs_encoder_t *encoder)
{
	NO_OBJECT(encoder);
	return NULL;
}

uint32_t obs_encoder_get_caps(const obs_encoder_t *encoder)
{
	NO_OBJECT(encoder);
	return 0;
}

const char *obs_service_get_url(const obs_service_t *service)
{
	NO_OBJECT(service);
	return NULL;
}

const char *obs_service_get_key(const obs_service_t *service)
{
	NO_OBJECT(service);
	return NULL;
}

const char *obs_service_get_username(const obs_service_t *service)
{
	NO_OBJECT(service);
	return NULL;
}

const char *obs_service_get_password(const obs_service_t *service)
{
	NO_OBJECT(service);
	return NULL;
}

/* --- packets: libobs's reference count, kept in front of the data --------- */

void obs_encoder_packet_ref(struct encoder_packet *dst, struct encoder_packet *src)
{
	/* The old contents of dst are overwritten, not released, so a packet that dst still holds must
	   be released first. */
	if (!dst || !src)
		return;
	if (src->data) {
		/* The count is the long directly before the data: with an 8-byte long, data at block + 8
		   has its count at block + 0. Data allocated without that prefix must not be passed here. */
		long *refs = ((long *)src->data) - 1;
		os_atomic_inc_long(refs);
	}
	*dst = *src;
}

void obs_encoder_packet_release(struct encoder_packet *packet)
{
	if (!packet)
		return;
	if (packet->data) {
		/* The count is also the start of the allocation, so bfree gets refs, not packet->data.
		   With two holders the first release takes 2 to 1 and keeps the block; the second reaches
		   0 and frees it. */
		long *refs = ((long *)packet->data) - 1;
		if (os_atomic_dec_long(refs) == 0)
			bfree(refs);
	}
	/* Clearing the struct makes a second release of it harmless, as data is then null. Other
	   structs sharing the data are untouched. */
	memset(packet, 0, sizeof(*packet));
}
