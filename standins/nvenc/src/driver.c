/* Software NVENC driver: its simulated version and capabilities, the modes
 * tests set, injected failures and the session records. */
#include "driver.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* By default the driver reports the API version of its header, whose records
 * it knows. */
#define DEFAULT_DRIVER_VERSION NVENC_HEADER_DRIVER_VERSION

/* The capability overrides and the injected failures below are read and changed only under this
   lock. The session records have a lock of their own, and the single-value modes are atomics that
   need neither. */
static pthread_mutex_t control_lock = PTHREAD_MUTEX_INITIALIZER;
static atomic_uint version_override;

struct cap_override {
	int cap;
	int value;
};
static struct cap_override cap_overrides[16];
static size_t cap_override_count;

struct failure {
	char operation[64];
	NVENCSTATUS status;
	unsigned successes;
};
static struct failure failures[16];
static size_t failure_count;

static pthread_mutex_t record_lock = PTHREAD_MUTEX_INITIALIZER;
/* Growing may move the table, so a pointer into it holds only while record_lock is held. Records
   are never removed, so an index stays valid. */
static struct quarn_nvenc_record *records;
static size_t record_count, record_capacity;

EXPORT void quarn_nvenc_set_driver_version(uint32_t version)
{
	atomic_store(&version_override, version);
}

uint32_t driver_version(void)
{
	uint32_t v = atomic_load(&version_override);
	if (v)
		return v;
	const char *env = getenv("QUARN_NVENC_DRIVER_VERSION");
	if (env && *env) {
		char *end;
		/* Base 0 takes "0x80" and "128" alike. Text left after the number makes the whole value
		   ignored, and the default stands. */
		unsigned long parsed = strtoul(env, &end, 0);
		if (*end == 0 && parsed <= 0xffffffffUL)
			return (uint32_t)parsed;
	}
	return DEFAULT_DRIVER_VERSION;
}

EXPORT void quarn_nvenc_set_cap(int cap, int value)
{
	pthread_mutex_lock(&control_lock);
	size_t i = 0;
	/* Stops at the entry already held for this capability, or one past the last to append. With
	   all 16 entries in use, a new capability is dropped, but a listed one can still be changed. */
	while (i < cap_override_count && cap_overrides[i].cap != cap)
		i++;
	if (i < sizeof(cap_overrides) / sizeof(cap_overrides[0])) {
		cap_overrides[i].cap = cap;
		cap_overrides[i].value = value;
		if (i == cap_override_count)
			cap_override_count++;
	}
	pthread_mutex_unlock(&control_lock);
}

EXPORT void quarn_nvenc_reset_caps(void)
{
	pthread_mutex_lock(&control_lock);
	cap_override_count = 0;
	pthread_mutex_unlock(&control_lock);
}

/* A value from QUARN_NVENC_CAPS ("20=0,37=1"), if listed. */
static bool env_cap(int cap, int *value)
{
	const char *p = getenv("QUARN_NVENC_CAPS");
	while (p && *p) {
		int c, v, n = 0;
		/* %n stores the characters consumed and does not count in the result, hence 2. Looking for
		   37 in "20=0,37=1", the first pass sets n to 4, moves to the comma and goes on at "37=1".
		   A malformed entry is skipped up to the next comma. */
		if (sscanf(p, "%d=%d%n", &c, &v, &n) == 2 && n > 0) {
			if (c == cap) {
				*value = v;
				return true;
			}
			p += n;
		}
		p = strchr(p, ',');
		if (p)
			p++;
	}
	return false;
}

int driver_cap(int cap)
{
	int value = 0;
	bool found = false;
	pthread_mutex_lock(&control_lock);
	for (size_t i = 0; i < cap_override_count; i++) {
		if (cap_overrides[i].cap == cap) {
			value = cap_overrides[i].value;
			found = true;
		}
	}
	pthread_mutex_unlock(&control_lock);
	/* An override wins over the environment, and the environment over the defaults below. */
	if (found || env_cap(cap, &value))
		return value;

	switch (cap) {
	case NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE:
	case NV_ENC_CAPS_SUPPORT_LOOKAHEAD:
	case NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ:
		return 1;
	default:
		return 0;
	}
}

EXPORT void quarn_nvenc_fail(const char *operation, NVENCSTATUS status, unsigned successes)
{
	pthread_mutex_lock(&control_lock);
	if (failure_count < sizeof(failures) / sizeof(failures[0])) {
		struct failure *f = &failures[failure_count++];
		snprintf(f->operation, sizeof(f->operation), "%s", operation);
		f->status = status;
		f->successes = successes;
	}
	pthread_mutex_unlock(&control_lock);
}

EXPORT void quarn_nvenc_clear_failures(void)
{
	pthread_mutex_lock(&control_lock);
	failure_count = 0;
	pthread_mutex_unlock(&control_lock);
}

/* The first entry for an operation decides; a later one for the same name is not reached until the
   table is cleared. */
NVENCSTATUS driver_injected_failure(const char *operation)
{
	NVENCSTATUS status = NV_ENC_SUCCESS;
	pthread_mutex_lock(&control_lock);
	for (size_t i = 0; i < failure_count; i++) {
		struct failure *f = &failures[i];
		if (strcmp(f->operation, operation) != 0)
			continue;
		/* With successes at 2, two calls succeed while it falls to 0. The third and later calls
		   get the status, as the entry stays in the table. */
		if (f->successes)
			f->successes--;
		else
			status = f->status;
		break;
	}
	pthread_mutex_unlock(&control_lock);
	return status;
}

size_t driver_record_add(void)
{
	pthread_mutex_lock(&record_lock);
	if (record_count == record_capacity) {
		size_t capacity = record_capacity ? record_capacity * 2 : 16;
		struct quarn_nvenc_record *grown = realloc(records, capacity * sizeof(*records));
		if (!grown) {
			pthread_mutex_unlock(&record_lock);
			abort();
		}
		records = grown;
		record_capacity = capacity;
	}
	size_t index = record_count++;
	memset(&records[index], 0, sizeof(records[index]));
	records[index].open = true;
	pthread_mutex_unlock(&record_lock);
	return index;
}

/* Returns with record_lock held, so the caller must not use another record function before
   driver_record_unlock: the mutex is not recursive. The index is not checked and must come from
   driver_record_add. */
struct quarn_nvenc_record *driver_record_lock(size_t index)
{
	pthread_mutex_lock(&record_lock);
	return &records[index];
}

void driver_record_unlock(void)
{
	pthread_mutex_unlock(&record_lock);
}

EXPORT size_t quarn_nvenc_record_count(void)
{
	pthread_mutex_lock(&record_lock);
	size_t count = record_count;
	pthread_mutex_unlock(&record_lock);
	return count;
}

EXPORT bool quarn_nvenc_get_record(size_t index, struct quarn_nvenc_record *record)
{
	bool ok = false;
	pthread_mutex_lock(&record_lock);
	if (index < record_count) {
		*record = records[index];
		ok = true;
	}
	pthread_mutex_unlock(&record_lock);
	return ok;
}

static atomic_bool workers_held;

EXPORT void quarn_nvenc_hold_workers(bool held)
{
	atomic_store(&workers_held, held);
}

bool driver_workers_held(void)
{
	return atomic_load(&workers_held);
}

/* Negative means unset, since 0 is a depth that can be asked for. */
static atomic_int preset_lookahead = -1;

EXPORT void quarn_nvenc_set_preset_lookahead_depth(int depth)
{
	atomic_store(&preset_lookahead, depth);
}

int driver_preset_lookahead_depth(void)
{
	return atomic_load(&preset_lookahead);
}

static atomic_uint picture_time_ms;

EXPORT void quarn_nvenc_set_picture_time(unsigned milliseconds)
{
	atomic_store(&picture_time_ms, milliseconds);
}

unsigned driver_picture_time(void)
{
	return atomic_load(&picture_time_ms);
}

static atomic_int intra_period = -1;
static atomic_int intra_coding = QUARN_NVENC_INTRA_CRA;

EXPORT void quarn_nvenc_set_intra_pictures(int period, enum quarn_nvenc_intra_coding coding)
{
	/* The coding goes first because driver_intra_coding reads the period first: once it sees the
	   new period, it also finds the coding that belongs to it. */
	atomic_store(&intra_coding, (int)coding);
	atomic_store(&intra_period, period);
}

unsigned driver_intra_period(void)
{
	int period = atomic_load(&intra_period);
	/* A period of 0 set by a call also counts as an override and hides the environment. */
	if (period >= 0)
		return (unsigned)period;
	const char *env = getenv("QUARN_NVENC_INTRA_PERIOD");
	if (env && *env) {
		char *end;
		unsigned long parsed = strtoul(env, &end, 10);
		/* "-5" wraps to a huge unsigned value, so this limit rejects it too. */
		if (*end == 0 && parsed <= 1000000)
			return (unsigned)parsed;
	}
	return 0;
}

enum quarn_nvenc_intra_coding driver_intra_coding(void)
{
	/* The period decides for both settings: while it is negative, the stored coding is ignored. */
	if (atomic_load(&intra_period) >= 0)
		return (enum quarn_nvenc_intra_coding)atomic_load(&intra_coding);
	const char *env = getenv("QUARN_NVENC_INTRA_CODING");
	if (env && strcmp(env, "trail") == 0)
		return QUARN_NVENC_INTRA_TRAIL;
	return QUARN_NVENC_INTRA_CRA;
}
