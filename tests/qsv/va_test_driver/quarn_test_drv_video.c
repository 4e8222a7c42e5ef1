/* A VA driver for tests on machines without a GPU: libva loads it when
 * LIBVA_DRIVER_NAME=quarn_test and LIBVA_DRIVERS_PATH names its folder. It
 * initialises displays (so that they are valid, initialised VA displays with
 * a vendor string) and serves nothing else; it counts the displays it has
 * alive, so that tests see when the encoder closes its display. */
#include <va/va_backend.h>

#include <stdatomic.h>

#define QUARN_EXPORT __attribute__((visibility("default")))

/* Displays initialised and not yet terminated. */
QUARN_EXPORT atomic_int quarn_test_va_live_displays;
/* Displays initialised since the driver was loaded. */
QUARN_EXPORT atomic_int quarn_test_va_initialised_displays;

static VAStatus terminate(VADriverContextP ctx)
{
	(void)ctx;
	atomic_fetch_sub(&quarn_test_va_live_displays, 1);
	return VA_STATUS_SUCCESS;
}

/* Every operation but termination: not served. libva only checks that
 * the table is full; nothing calls these. */
static VAStatus unimplemented(void)
{
	return VA_STATUS_ERROR_UNIMPLEMENTED;
}

#define UNSERVED(entry) vt->entry = (__typeof__(vt->entry))(void (*)(void))unimplemented

/* The entry point libva looks up (the oldest name every libva 1.x and 2.x
 * tries). */
QUARN_EXPORT VAStatus __vaDriverInit_1_0(VADriverContextP ctx);
VAStatus __vaDriverInit_1_0(VADriverContextP ctx)
{
	struct VADriverVTable *vt = ctx->vtable;
	vt->vaTerminate = terminate;
	UNSERVED(vaQueryConfigProfiles);
	UNSERVED(vaQueryConfigEntrypoints);
	UNSERVED(vaQueryConfigAttributes);
	UNSERVED(vaCreateConfig);
	UNSERVED(vaDestroyConfig);
	UNSERVED(vaGetConfigAttributes);
	UNSERVED(vaCreateSurfaces);
	UNSERVED(vaDestroySurfaces);
	UNSERVED(vaCreateContext);
	UNSERVED(vaDestroyContext);
	UNSERVED(vaCreateBuffer);
	UNSERVED(vaBufferSetNumElements);
	UNSERVED(vaMapBuffer);
	UNSERVED(vaUnmapBuffer);
	UNSERVED(vaDestroyBuffer);
	UNSERVED(vaBeginPicture);
	UNSERVED(vaRenderPicture);
	UNSERVED(vaEndPicture);
	UNSERVED(vaSyncSurface);
	UNSERVED(vaQuerySurfaceStatus);
	UNSERVED(vaQueryImageFormats);
	UNSERVED(vaCreateImage);
	UNSERVED(vaDeriveImage);
	UNSERVED(vaDestroyImage);
	UNSERVED(vaSetImagePalette);
	UNSERVED(vaGetImage);
	UNSERVED(vaPutImage);
	UNSERVED(vaQuerySubpictureFormats);
	UNSERVED(vaCreateSubpicture);
	UNSERVED(vaDestroySubpicture);
	UNSERVED(vaSetSubpictureImage);
	UNSERVED(vaSetSubpictureChromakey);
	UNSERVED(vaSetSubpictureGlobalAlpha);
	UNSERVED(vaAssociateSubpicture);
	UNSERVED(vaDeassociateSubpicture);
	UNSERVED(vaQueryDisplayAttributes);
	UNSERVED(vaGetDisplayAttributes);
	UNSERVED(vaSetDisplayAttributes);

	ctx->str_vendor = "Quarn test VA driver";
	ctx->max_profiles = 1;
	ctx->max_entrypoints = 1;
	ctx->max_attributes = 1;
	ctx->max_image_formats = 1;
	ctx->max_subpic_formats = 1;
	ctx->max_display_attributes = 1;
	atomic_fetch_add(&quarn_test_va_live_displays, 1);
	atomic_fetch_add(&quarn_test_va_initialised_displays, 1);
	return VA_STATUS_SUCCESS;
}
