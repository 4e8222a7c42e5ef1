/* One-time loading of the NVENC entry points, and the status names and
 * failure logging every NVENC call goes through. */
#include "nvenc_internal.h"

#include <pthread.h>
#include <util/platform.h>

/* The version word must be in place before nv_create_instance(&nv) fills in the rest. Until
   init_nvenc has succeeded the function pointers are null, so no nv.* call may come earlier. */
NV_ENCODE_API_FUNCTION_LIST nv = {.version = NV_ENCODE_API_FUNCTION_LIST_VER};
PNVENCODEAPICREATEINSTANCE nv_create_instance = NULL;
/* Set by the support check at module load; while it is null, nvenc_load_symbol reports every
   symbol as missing. */
void *nvenc_lib = NULL;

static pthread_mutex_t nvenc_mutex;
static bool nvenc_mutex_ready;
/* Both flags are touched only under nvenc_mutex. Nothing resets them, not even nvenc_loader_free,
   so the first outcome stands. */
static bool attempted;
static bool succeeded;

void nvenc_loader_init(void)
{
	/* Makes a repeated call harmless: initialising a mutex that is already live would be
	   undefined. */
	if (!nvenc_mutex_ready) {
		pthread_mutex_init(&nvenc_mutex, NULL);
		nvenc_mutex_ready = true;
	}
}

void nvenc_loader_free(void)
{
	/* Only a mutex that registration initialised is destroyed. */
	if (nvenc_mutex_ready) {
		pthread_mutex_destroy(&nvenc_mutex);
		nvenc_mutex_ready = false;
	}
}

/* Indexed by the numeric NVENCSTATUS value, so the order must match that enum: status 17 has to
   land on NV_ENC_ERR_NEED_MORE_INPUT. A name inserted or left out shifts all those after it. */
static const char *const status_names[] = {
	"NV_ENC_SUCCESS",
	"NV_ENC_ERR_NO_ENCODE_DEVICE",
	"NV_ENC_ERR_UNSUPPORTED_DEVICE",
	"NV_ENC_ERR_INVALID_ENCODERDEVICE",
	"NV_ENC_ERR_INVALID_DEVICE",
	"NV_ENC_ERR_DEVICE_NOT_EXIST",
	"NV_ENC_ERR_INVALID_PTR",
	"NV_ENC_ERR_INVALID_EVENT",
	"NV_ENC_ERR_INVALID_PARAM",
	"NV_ENC_ERR_INVALID_CALL",
	"NV_ENC_ERR_OUT_OF_MEMORY",
	"NV_ENC_ERR_ENCODER_NOT_INITIALIZED",
	"NV_ENC_ERR_UNSUPPORTED_PARAM",
	"NV_ENC_ERR_LOCK_BUSY",
	"NV_ENC_ERR_NOT_ENOUGH_BUFFER",
	"NV_ENC_ERR_INVALID_VERSION",
	"NV_ENC_ERR_MAP_FAILED",
	"NV_ENC_ERR_NEED_MORE_INPUT",
	"NV_ENC_ERR_ENCODER_BUSY",
	"NV_ENC_ERR_EVENT_NOT_REGISTERD",
	"NV_ENC_ERR_GENERIC",
	"NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY",
	"NV_ENC_ERR_UNIMPLEMENTED",
	"NV_ENC_ERR_RESOURCE_REGISTER_FAILED",
	"NV_ENC_ERR_RESOURCE_NOT_REGISTERED",
	"NV_ENC_ERR_RESOURCE_NOT_MAPPED",
};

const char *nvenc_error_name(NVENCSTATUS status)
{
	int value = (int)status;
	/* With 26 names, 25 is the last valid index; 26 or a negative value gets the fallback text. */
	if (value < 0 || value >= (int)(sizeof(status_names) / sizeof(status_names[0])))
		return "Unknown Error";
	return status_names[value];
}

/* Returns true on failure, so callers can wrap a call in an if and bail out. `call` is only text
   for the log; the real call has already run as the `status` argument. Any status but success
   counts as failure, which is why nvenc_encode_tex filters out NV_ENC_ERR_NEED_MORE_INPUT first. */
bool nvenc_log_failure(struct nvenc_encoder *enc, const char *step, const char *call,
		       NVENCSTATUS status)
{
	if (status == NV_ENC_SUCCESS)
		return false;
	nvenc_error(enc, "%s: %s failed: %d (%s)", step, call, (int)status,
		    nvenc_error_name(status));
	return true;
}

/* For the loading steps, which have no encoder instance to log against. */
bool nvenc_log_module_failure(const char *step, const char *call, NVENCSTATUS status)
{
	if (status == NV_ENC_SUCCESS)
		return false;
	blog(LOG_ERROR, "[tarn-nvenc] %s: %s failed: %d (%s)", step, call, (int)status,
	     nvenc_error_name(status));
	return true;
}

void *nvenc_load_symbol(const char *name)
{
	void *symbol = nvenc_lib ? os_dlsym(nvenc_lib, name) : NULL;
	if (!symbol)
		blog(LOG_ERROR, "[tarn-nvenc] Could not load function: %s", name);
	return symbol;
}

/* Every record the module passes carries the version words of the API its
 * header declares (NV_ENC_*_VER), so the driver must support that API: a
 * driver accepts API versions up to the one it reports. */
#define NVENC_REQUIRED_VERSION NVENC_HEADER_DRIVER_VERSION

static bool init_nvenc_internal(void)
{
	PNVENCODEAPIGETMAXSUPPORTEDVERSION nv_max_ver =
		(PNVENCODEAPIGETMAXSUPPORTEDVERSION)nvenc_load_symbol(
			"NvEncodeAPIGetMaxSupportedVersion");
	if (!nv_max_ver)
		return false;

	uint32_t ver = 0;
	if (nvenc_log_module_failure("init_nvenc_internal", "nv_max_ver(&ver)", nv_max_ver(&ver)))
		return false;
	/* Refusing here, before the function list is requested, leaves nv unfilled. */
	if (ver < NVENC_REQUIRED_VERSION) {
		blog(LOG_ERROR, "[tarn-nvenc] Current driver version does not support "
				"this NVENC version, please upgrade your driver");
		return false;
	}

	nv_create_instance =
		(PNVENCODEAPICREATEINSTANCE)nvenc_load_symbol("NvEncodeAPICreateInstance");
	if (!nv_create_instance)
		return false;

	if (nvenc_log_module_failure("init_nvenc_internal", "nv_create_instance(&nv)",
				     nv_create_instance(&nv)))
		return false;
	return true;
}

bool init_nvenc(void)
{
	/* Returns before `attempted` is set, so a call after nvenc_loader_init can still load. */
	if (!nvenc_mutex_ready)
		return false;

	pthread_mutex_lock(&nvenc_mutex);
	/* The lock is held during the whole load, so a concurrent caller waits for the real result. A
	   failure is remembered too: later calls return false without retrying. */
	if (!attempted) {
		attempted = true;
		succeeded = init_nvenc_internal();
	}
	bool result = succeeded;
	pthread_mutex_unlock(&nvenc_mutex);
	return result;
}
