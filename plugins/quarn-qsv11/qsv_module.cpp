// Module entry of the Quick Sync HEVC encoder. The encoder itself is not
// built yet: the module loads and registers nothing.
#include <obs-module.h>

OBS_DECLARE_MODULE()

extern "C" MODULE_EXPORT bool obs_module_load(void)
{
	return true;
}
