/* The two entry points of the software NVENC driver's library, as NVIDIA's
 * driver exports them: the highest API version it supports, and the
 * function list of a client. */
#include "driver.h"
#include "queries.h"
#include "records.h"
#include "session.h"

#include <string.h>

EXPORT NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t *version)
{
	NVENCSTATUS status = driver_injected_failure("NvEncodeAPIGetMaxSupportedVersion");
	if (status != NV_ENC_SUCCESS)
		return status;
	if (!version)
		return NV_ENC_ERR_INVALID_PTR;
	*version = driver_version();
	return NV_ENC_SUCCESS;
}

EXPORT NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST *list)
{
	NVENCSTATUS status = driver_injected_failure("NvEncodeAPICreateInstance");
	if (status != NV_ENC_SUCCESS)
		return status;
	if (!list)
		return NV_ENC_ERR_INVALID_PTR;
	size_t size;
	if ((status = record_check(RECORD_FUNCTION_LIST, list->version, &size)) != NV_ENC_SUCCESS)
		return status;
	/* Every entry is the driver's to fill; the reserved members are the
	 * client's to leave zero. */
	if (list->reserved || list->reserved1 ||
	    !record_zero(list->reserved2, sizeof(list->reserved2)))
		return NV_ENC_ERR_INVALID_PARAM;
	uint32_t version = list->version;
	memset(list, 0, size);
	list->version = version;
	queries_fill_function_list(list);
	session_fill_function_list(list);
	return NV_ENC_SUCCESS;
}
