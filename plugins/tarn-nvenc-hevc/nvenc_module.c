/* Module entry of the NVENC HEVC encoder. The encoder itself is not built
 * yet: the module loads and registers nothing. */
#include <obs-module.h>

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("tarn-nvenc-hevc", "en-US")

bool obs_module_load(void)
{
	return true;
}
