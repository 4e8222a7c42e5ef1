// The SDK entry points this runtime does not serve. The dispatcher takes a
// runtime only when it exports every entry point it resolves, so each one is
// here with its SDK signature and answers MFX_ERR_UNSUPPORTED.
#include "runtime_export.h"

#include <mfxaudio.h>
#include <mfxenc.h>
#include <mfxpak.h>
#include <mfxplugin.h>
#include <mfxvideo.h>

// Expands to a complete exported function, so a use needs no body and no semicolon. The parameter
// list is passed in its own parentheses, which makes the preprocessor treat it as one argument
// despite its commas. The function looks at none of its parameters: even a null session gets
// MFX_ERR_UNSUPPORTED rather than MFX_ERR_INVALID_HANDLE, no session lock is taken, and output
// parameters keep whatever the caller had in them. C linkage comes from the extern "C" block
// around the uses, not from the macro, so a use outside that block would not get it from here.
#define MFXRT_UNSUPPORTED(name, params)     \
	MFXRT_EXPORT mfxStatus name params  \
	{                                   \
		return MFX_ERR_UNSUPPORTED; \
	}

extern "C" {

// A name may be listed here only while entry_points.cpp does not define it; two definitions would
// clash at link time, so serving a function means removing its line. That is why ENCODE shows just
// GetEncodeStat and Reset, and why plug-ins can be loaded by UID but not by path. Each signature
// has to match the SDK header's declaration, since C functions cannot be overloaded and a
// different parameter list is a compile error. Writing request[2] is the same as writing a
// pointer, because array parameters decay.
MFXRT_UNSUPPORTED(MFXCloneSession, (mfxSession session, mfxSession *clone))
MFXRT_UNSUPPORTED(MFXDisjoinSession, (mfxSession session))
MFXRT_UNSUPPORTED(MFXDoWork, (mfxSession session))
MFXRT_UNSUPPORTED(MFXGetPriority, (mfxSession session, mfxPriority *priority))
MFXRT_UNSUPPORTED(MFXJoinSession, (mfxSession session, mfxSession child))
MFXRT_UNSUPPORTED(MFXSetPriority, (mfxSession session, mfxPriority priority))
MFXRT_UNSUPPORTED(MFXVideoCORE_QueryPlatform, (mfxSession session, mfxPlatform *platform))
MFXRT_UNSUPPORTED(MFXVideoCORE_SetBufferAllocator,
		  (mfxSession session, mfxBufferAllocator *allocator))
MFXRT_UNSUPPORTED(MFXVideoCORE_SetFrameAllocator,
		  (mfxSession session, mfxFrameAllocator *allocator))
MFXRT_UNSUPPORTED(MFXVideoDECODE_Close, (mfxSession session))
MFXRT_UNSUPPORTED(MFXVideoDECODE_DecodeFrameAsync,
		  (mfxSession session, mfxBitstream *bs, mfxFrameSurface1 *surface_work,
		   mfxFrameSurface1 **surface_out, mfxSyncPoint *syncp))
MFXRT_UNSUPPORTED(MFXVideoDECODE_DecodeHeader,
		  (mfxSession session, mfxBitstream *bs, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoDECODE_GetDecodeStat, (mfxSession session, mfxDecodeStat *stat))
MFXRT_UNSUPPORTED(MFXVideoDECODE_GetPayload, (mfxSession session, mfxU64 *ts, mfxPayload *payload))
MFXRT_UNSUPPORTED(MFXVideoDECODE_GetVideoParam, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoDECODE_Init, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoDECODE_Query, (mfxSession session, mfxVideoParam *in, mfxVideoParam *out))
MFXRT_UNSUPPORTED(MFXVideoDECODE_QueryIOSurf,
		  (mfxSession session, mfxVideoParam *par, mfxFrameAllocRequest *request))
MFXRT_UNSUPPORTED(MFXVideoDECODE_Reset, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoDECODE_SetSkipMode, (mfxSession session, mfxSkipMode mode))
MFXRT_UNSUPPORTED(MFXVideoENCODE_GetEncodeStat, (mfxSession session, mfxEncodeStat *stat))
MFXRT_UNSUPPORTED(MFXVideoENCODE_Reset, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoENC_Close, (mfxSession session))
MFXRT_UNSUPPORTED(MFXVideoENC_GetVideoParam, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoENC_Init, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoENC_ProcessFrameAsync,
		  (mfxSession session, mfxENCInput *in, mfxENCOutput *out, mfxSyncPoint *syncp))
MFXRT_UNSUPPORTED(MFXVideoENC_Query, (mfxSession session, mfxVideoParam *in, mfxVideoParam *out))
MFXRT_UNSUPPORTED(MFXVideoENC_QueryIOSurf,
		  (mfxSession session, mfxVideoParam *par, mfxFrameAllocRequest *request))
MFXRT_UNSUPPORTED(MFXVideoENC_Reset, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoPAK_Close, (mfxSession session))
MFXRT_UNSUPPORTED(MFXVideoPAK_GetVideoParam, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoPAK_Init, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoPAK_ProcessFrameAsync,
		  (mfxSession session, mfxPAKInput *in, mfxPAKOutput *out, mfxSyncPoint *syncp))
MFXRT_UNSUPPORTED(MFXVideoPAK_Query, (mfxSession session, mfxVideoParam *in, mfxVideoParam *out))
MFXRT_UNSUPPORTED(MFXVideoPAK_QueryIOSurf,
		  (mfxSession session, mfxVideoParam *par, mfxFrameAllocRequest request[2]))
MFXRT_UNSUPPORTED(MFXVideoPAK_Reset, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoUSER_GetPlugin, (mfxSession session, mfxU32 type, mfxPlugin *par))
MFXRT_UNSUPPORTED(MFXVideoUSER_LoadByPath, (mfxSession session, const mfxPluginUID *uid,
					    mfxU32 version, const mfxChar *path, mfxU32 len))
MFXRT_UNSUPPORTED(MFXVideoUSER_ProcessFrameAsync,
		  (mfxSession session, const mfxHDL *in, mfxU32 in_num, const mfxHDL *out,
		   mfxU32 out_num, mfxSyncPoint *syncp))
MFXRT_UNSUPPORTED(MFXVideoUSER_Register, (mfxSession session, mfxU32 type, const mfxPlugin *par))
MFXRT_UNSUPPORTED(MFXVideoUSER_Unregister, (mfxSession session, mfxU32 type))
MFXRT_UNSUPPORTED(MFXVideoVPP_Close, (mfxSession session))
MFXRT_UNSUPPORTED(MFXVideoVPP_GetVPPStat, (mfxSession session, mfxVPPStat *stat))
MFXRT_UNSUPPORTED(MFXVideoVPP_GetVideoParam, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoVPP_Init, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoVPP_Query, (mfxSession session, mfxVideoParam *in, mfxVideoParam *out))
MFXRT_UNSUPPORTED(MFXVideoVPP_QueryIOSurf,
		  (mfxSession session, mfxVideoParam *par, mfxFrameAllocRequest request[2]))
MFXRT_UNSUPPORTED(MFXVideoVPP_Reset, (mfxSession session, mfxVideoParam *par))
MFXRT_UNSUPPORTED(MFXVideoVPP_RunFrameVPPAsync,
		  (mfxSession session, mfxFrameSurface1 *in, mfxFrameSurface1 *out,
		   mfxExtVppAuxData *aux, mfxSyncPoint *syncp))
MFXRT_UNSUPPORTED(MFXVideoVPP_RunFrameVPPAsyncEx,
		  (mfxSession session, mfxFrameSurface1 *in, mfxFrameSurface1 *surface_work,
		   mfxFrameSurface1 **surface_out, mfxSyncPoint *syncp))

} // extern "C"
