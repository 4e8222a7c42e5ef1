/*
 * Preloaded into sanitizer runs of the suite: libraries are never unloaded.
 * libobs unloads every module at shutdown (and Mesa its drivers with the
 * graphics module); afterwards LeakSanitizer takes what only their globals
 * still pointed to for leaks, and every report about them, leak or race,
 * shows their frames as unknown addresses that no suppression can name.
 */
int dlclose(void *handle);

int dlclose(void *handle)
{
	(void)handle;
	return 0;
}
