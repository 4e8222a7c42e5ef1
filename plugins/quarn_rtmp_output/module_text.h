/* Translated texts of the output module. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The text of a lookup key from the module's locale files, or the key itself
 * when there is none (also before any locale was loaded). Never null. */
const char *module_text(const char *key);

#ifdef __cplusplus
}
#endif
