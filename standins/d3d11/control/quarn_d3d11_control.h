/* Inspection of the software Direct3D 11 library (not part of the platform
 * interface: tests use it to see what a client did with its objects). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct quarn_d3d11_stats {
	uint32_t devices;  /* live devices */
	uint32_t textures; /* live texture objects (each device's view) */
	uint32_t surfaces; /* live texture storages, shared or not */
	uint32_t textures_at_maximum_priority;
	uint64_t shared_opens; /* successful OpenSharedResource calls */
	uint64_t copies;       /* CopyResource calls that copied */
	/* copies that read or wrote a keyed-mutex texture whose mutex the
	 * copying device did not hold */
	uint64_t unsynchronised_copies;
};

void quarn_d3d11_get_stats(struct quarn_d3d11_stats *stats);

#ifdef __cplusplus
}
#endif
