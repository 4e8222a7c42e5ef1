/* The NVENC encoding interface, version 8.1, as this tree uses it: the two
 * library entry points, the function list, and the records, values and
 * version words of the operations the HEVC encoder module calls. Only the
 * members in use are declared; layouts and GUID values are this
 * declaration's own and are shared by the module and the stand-in driver. */
#pragma once

#include "win_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The entry points and the function pointer types below carry this calling convention, so an
   implementation placed in the list must be declared with it too. */
#define NVENCAPI WINAPI

#define NVENCAPI_MAJOR_VERSION 8
#define NVENCAPI_MINOR_VERSION 1
/* Major sits in the low bits and minor from bit 24, so 8.1 gives 0x01000008. Minor has only bits
   24 to 27 before it would run into the tag of the record version words. */
#define NVENCAPI_VERSION \
	((uint32_t)NVENCAPI_MAJOR_VERSION | ((uint32_t)NVENCAPI_MINOR_VERSION << 24))

/* A record's version word: the API version, the record's own revision and
 * the fixed tag in the top bits. */
#define NVENCAPI_STRUCT_VERSION(revision) \
	((uint32_t)NVENCAPI_VERSION | ((uint32_t)(revision) << 16) | (0x7u << 28))

/* Revision 2 gives 0x01000008 | 0x00020000 | 0x70000000 = 0x71020008. A changed record layout
   needs a new revision, or the two sides would read different layouts under the same word. */
#define NV_ENCODE_API_FUNCTION_LIST_VER NVENCAPI_STRUCT_VERSION(2)
#define NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_CAPS_PARAM_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_RC_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)
/* The tag fills bits 28 to 30, which leaves bit 31 free as an extra mark on some records. Revision
   7 with that bit gives 0xF1070008. */
#define NV_ENC_CONFIG_VER (NVENCAPI_STRUCT_VERSION(7) | (1u << 31))
#define NV_ENC_PRESET_CONFIG_VER (NVENCAPI_STRUCT_VERSION(4) | (1u << 31))
#define NV_ENC_INITIALIZE_PARAMS_VER (NVENCAPI_STRUCT_VERSION(5) | (1u << 31))
#define NV_ENC_RECONFIGURE_PARAMS_VER (NVENCAPI_STRUCT_VERSION(1) | (1u << 31))
#define NV_ENC_CREATE_BITSTREAM_BUFFER_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_EVENT_PARAMS_VER NVENCAPI_STRUCT_VERSION(1)
#define NV_ENC_REGISTER_RESOURCE_VER NVENCAPI_STRUCT_VERSION(3)
#define NV_ENC_MAP_INPUT_RESOURCE_VER NVENCAPI_STRUCT_VERSION(4)
#define NV_ENC_PIC_PARAMS_VER (NVENCAPI_STRUCT_VERSION(4) | (1u << 31))
#define NV_ENC_LOCK_BITSTREAM_VER NVENCAPI_STRUCT_VERSION(1)

/* Success is zero, so a plain non-zero test also catches the statuses that ask the client to wait
   or go on. */
typedef enum NVENCSTATUS {
	NV_ENC_SUCCESS = 0,
	NV_ENC_ERR_NO_ENCODE_DEVICE = 1,
	NV_ENC_ERR_UNSUPPORTED_DEVICE = 2,
	NV_ENC_ERR_INVALID_ENCODERDEVICE = 3,
	NV_ENC_ERR_INVALID_DEVICE = 4,
	NV_ENC_ERR_DEVICE_NOT_EXIST = 5,
	NV_ENC_ERR_INVALID_PTR = 6,
	NV_ENC_ERR_INVALID_EVENT = 7,
	NV_ENC_ERR_INVALID_PARAM = 8,
	NV_ENC_ERR_INVALID_CALL = 9,
	NV_ENC_ERR_OUT_OF_MEMORY = 10,
	NV_ENC_ERR_ENCODER_NOT_INITIALIZED = 11,
	NV_ENC_ERR_UNSUPPORTED_PARAM = 12,
	/* Answers a lock with doNotWait set while the output is still being produced; the client can
	   try again later. */
	NV_ENC_ERR_LOCK_BUSY = 13,
	NV_ENC_ERR_NOT_ENOUGH_BUFFER = 14,
	NV_ENC_ERR_INVALID_VERSION = 15,
	NV_ENC_ERR_MAP_FAILED = 16,
	/* Not a failure: the picture was accepted, but the encoder needs later ones before it can
	   deliver output. The client keeps its output buffer pending and sends the next picture. */
	NV_ENC_ERR_NEED_MORE_INPUT = 17,
	NV_ENC_ERR_ENCODER_BUSY = 18,
	NV_ENC_ERR_EVENT_NOT_REGISTERD = 19,
	NV_ENC_ERR_GENERIC = 20,
	NV_ENC_ERR_INCOMPATIBLE_CLIENT_KEY = 21,
	NV_ENC_ERR_UNIMPLEMENTED = 22,
	NV_ENC_ERR_RESOURCE_REGISTER_FAILED = 23,
	NV_ENC_ERR_RESOURCE_NOT_REGISTERED = 24,
	NV_ENC_ERR_RESOURCE_NOT_MAPPED = 25,
} NVENCSTATUS;

/* Codec GUIDs go by value into the capability and preset queries and into encodeGUID; one session
   should use the same codec in all three places. */
QUARN_GUID(NV_ENC_CODEC_H264_GUID, 0x5da07036, 0xddc0, 0x4495, 0x93, 0x09, 0x79, 0xb5, 0xc8, 0x23,
	   0x9f, 0x83);
QUARN_GUID(NV_ENC_CODEC_HEVC_GUID, 0xf72950f0, 0x58d6, 0x4f25, 0x83, 0xad, 0xbf, 0x58, 0xd9, 0x3e,
	   0x98, 0x1b);
/* A preset GUID is used twice: to fetch the preset's configuration, and as presetGUID when the
   encoder is initialised. */
QUARN_GUID(NV_ENC_PRESET_DEFAULT_GUID, 0xe62e6199, 0xac8c, 0x4c10, 0x89, 0x8f, 0x1d, 0xab, 0xa5,
	   0xfb, 0xd6, 0x02);
QUARN_GUID(NV_ENC_PRESET_HP_GUID, 0x46572746, 0x2cd9, 0x429d, 0xbc, 0x28, 0xff, 0xb1, 0xc5, 0x63,
	   0x94, 0x4d);
QUARN_GUID(NV_ENC_PRESET_HQ_GUID, 0x23f0b1e9, 0xda0c, 0x42ef, 0x83, 0x27, 0xa3, 0x51, 0x4a, 0x3e,
	   0x6f, 0x10);
QUARN_GUID(NV_ENC_PRESET_LOW_LATENCY_DEFAULT_GUID, 0x46b0c0cb, 0xef37, 0x4c8a, 0x8f, 0x65, 0x63,
	   0x11, 0x5a, 0xf5, 0x92, 0xbe);
QUARN_GUID(NV_ENC_PRESET_LOW_LATENCY_HQ_GUID, 0x70db7ec0, 0x8fd8, 0x4251, 0x9d, 0xdf, 0xe0, 0x03,
	   0x63, 0x0a, 0x26, 0x4f);
QUARN_GUID(NV_ENC_PRESET_LOW_LATENCY_HP_GUID, 0x24f16b5e, 0xd6d7, 0x4757, 0xae, 0x2d, 0x62, 0xed,
	   0xbc, 0x26, 0xf8, 0xef);
QUARN_GUID(NV_ENC_PRESET_LOSSLESS_DEFAULT_GUID, 0xc50fd2a2, 0x0fbf, 0x409f, 0x90, 0x79, 0x87, 0x22,
	   0x6c, 0x66, 0x33, 0x98);
QUARN_GUID(NV_ENC_PRESET_LOSSLESS_HP_GUID, 0xb7a591f2, 0x710e, 0x45fc, 0xa4, 0x3f, 0x64, 0xdf, 0x05,
	   0x1d, 0x02, 0xdc);
/* Profile GUIDs belong in NV_ENC_CONFIG.profileGUID, not in the codec or preset arguments,
   although the compiler sees one type for all of them. */
QUARN_GUID(NV_ENC_HEVC_PROFILE_MAIN_GUID, 0x74a0cad0, 0x3d78, 0x42d0, 0xa1, 0x0c, 0xdb, 0x95, 0xe5,
	   0x2b, 0xf4, 0x65);
QUARN_GUID(NV_ENC_HEVC_PROFILE_MAIN10_GUID, 0xb885d0d4, 0x8a56, 0x4cdc, 0x92, 0xe5, 0x9e, 0xac,
	   0x57, 0x0e, 0x5e, 0xbf);
QUARN_GUID(NV_ENC_HEVC_PROFILE_FREXT_GUID, 0x9f47b39d, 0x9d96, 0x43d5, 0x92, 0xa9, 0x86, 0xcb, 0x30,
	   0x29, 0xa9, 0xa9);

/* Tells the driver how to interpret the untyped device pointer of the session parameters. */
typedef enum NV_ENC_DEVICE_TYPE {
	NV_ENC_DEVICE_TYPE_DIRECTX = 0,
	NV_ENC_DEVICE_TYPE_CUDA = 1,
} NV_ENC_DEVICE_TYPE;

typedef enum NV_ENC_INPUT_RESOURCE_TYPE {
	NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX = 0,
} NV_ENC_INPUT_RESOURCE_TYPE;

typedef enum NV_ENC_BUFFER_FORMAT {
	NV_ENC_BUFFER_FORMAT_UNDEFINED = 0,
	NV_ENC_BUFFER_FORMAT_NV12 = 1,
} NV_ENC_BUFFER_FORMAT;

/* The only value is 1, so a zeroed picture record doesn't yet hold a valid structure and the field
   must be set. */
typedef enum NV_ENC_PIC_STRUCT {
	NV_ENC_PIC_STRUCT_FRAME = 1,
} NV_ENC_PIC_STRUCT;

typedef enum NV_ENC_PIC_TYPE {
	NV_ENC_PIC_TYPE_P = 0,
	NV_ENC_PIC_TYPE_B = 1,
	NV_ENC_PIC_TYPE_I = 2,
	NV_ENC_PIC_TYPE_IDR = 3,
} NV_ENC_PIC_TYPE;

/* These are bits to be combined in encodePicFlags: both together give 0xA. EOS marks the end of
   input and makes the encoder flush the pictures it still holds. */
typedef enum NV_ENC_PIC_FLAGS {
	NV_ENC_PIC_FLAG_FORCEIDR = 0x2,
	NV_ENC_PIC_FLAG_EOS = 0x8,
} NV_ENC_PIC_FLAGS;

/* One mode is chosen at a time, though the values look like bits. A zeroed record selects constant
   QP, where constQP counts and the bit rates don't. */
typedef enum NV_ENC_PARAMS_RC_MODE {
	NV_ENC_PARAMS_RC_CONSTQP = 0x0,
	NV_ENC_PARAMS_RC_VBR = 0x1,
	NV_ENC_PARAMS_RC_CBR = 0x2,
	NV_ENC_PARAMS_RC_CBR_LOWDELAY_HQ = 0x8,
	NV_ENC_PARAMS_RC_CBR_HQ = 0x10,
	NV_ENC_PARAMS_RC_VBR_HQ = 0x20,
} NV_ENC_PARAMS_RC_MODE;

/* Each value is the number of a question for nvEncGetEncodeCaps, not a bit, so capabilities are
   asked for one by one. */
typedef enum NV_ENC_CAPS {
	NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE = 20,
	NV_ENC_CAPS_SUPPORT_LOOKAHEAD = 37,
	NV_ENC_CAPS_SUPPORT_TEMPORAL_AQ = 38,
} NV_ENC_CAPS;

/* A GOP or IDR period without end. */
#define NVENC_INFINITE_GOPLENGTH 0xffffffffu

/* All three are plain void pointers, so the compiler doesn't notice a registered handle passed
   where a mapped one is needed. */
typedef void *NV_ENC_INPUT_PTR;
typedef void *NV_ENC_OUTPUT_PTR;
typedef void *NV_ENC_REGISTERED_PTR;

typedef struct NV_ENC_QP {
	uint32_t qpInterP;
	uint32_t qpInterB;
	uint32_t qpIntra;
} NV_ENC_QP;

typedef struct NV_ENC_RC_PARAMS {
	uint32_t version;
	NV_ENC_PARAMS_RC_MODE rateControlMode;
	NV_ENC_QP constQP;
	uint32_t averageBitRate;
	uint32_t maxBitRate;
	/* Counted in bits, like the rates in bits per second: 3000000 at an average of 6000000 holds
	   half a second of video. */
	uint32_t vbvBufferSize;
	/* The switches are one bit wide, so a number must be reduced to 0 or 1 first; assigning 2
	   would store 0. */
	uint32_t enableAQ : 1;
	uint32_t enableLookahead : 1;
	uint32_t enableTemporalAQ : 1;
	/* Counts only when enableLookahead is set. */
	uint16_t lookaheadDepth;
} NV_ENC_RC_PARAMS;

/* The flags gate the fields after them: format and range need the signal type flag, and the three
   colour codes also need the colour description flag. BT.709, for example, is code 1 in all three. */
typedef struct NV_ENC_CONFIG_HEVC_VUI_PARAMETERS {
	uint32_t videoSignalTypePresentFlag;
	uint32_t videoFormat;
	uint32_t videoFullRangeFlag;
	uint32_t colourDescriptionPresentFlag;
	uint32_t colourPrimaries;
	uint32_t transferCharacteristics;
	uint32_t colourMatrix;
} NV_ENC_CONFIG_HEVC_VUI_PARAMETERS;

typedef struct NV_ENC_CONFIG_HEVC {
	uint32_t repeatSPSPPS : 1;
	uint32_t outputBufferingPeriodSEI : 1;
	uint32_t outputPictureTimingSEI : 1;
	/* Counted in pictures; it should agree with gopLength in the enclosing configuration,
	   including when that is NVENC_INFINITE_GOPLENGTH. */
	uint32_t idrPeriod;
	NV_ENC_CONFIG_HEVC_VUI_PARAMETERS hevcVUIParameters;
} NV_ENC_CONFIG_HEVC;

/* The reserved array fixes the size at 64 * 4 = 256 bytes. The HEVC member takes 36 of them and
   can grow without changing the size of NV_ENC_CONFIG. */
typedef union NV_ENC_CODEC_CONFIG {
	NV_ENC_CONFIG_HEVC hevcConfig;
	uint32_t reserved[64];
} NV_ENC_CODEC_CONFIG;

typedef struct NV_ENC_CONFIG {
	uint32_t version;
	GUID profileGUID;
	uint32_t gopLength;
	/* Distance between P pictures: 1 means no B pictures, 3 means two B pictures between them. */
	int32_t frameIntervalP;
	NV_ENC_RC_PARAMS rcParams;
	NV_ENC_CODEC_CONFIG encodeCodecConfig;
} NV_ENC_CONFIG;

/* Both version words, this one and the one inside presetCfg, must be set before the query. The
   driver then fills presetCfg, which a client can adjust and use as its encodeConfig. */
typedef struct NV_ENC_PRESET_CONFIG {
	uint32_t version;
	NV_ENC_CONFIG presetCfg;
} NV_ENC_PRESET_CONFIG;

typedef struct NV_ENC_INITIALIZE_PARAMS {
	uint32_t version;
	GUID encodeGUID;
	GUID presetGUID;
	uint32_t encodeWidth;
	uint32_t encodeHeight;
	uint32_t darWidth;
	uint32_t darHeight;
	/* The rate is a fraction, so 30000 over 1001 expresses 29.97 exactly as the standard defines
	   it. */
	uint32_t frameRateNum;
	uint32_t frameRateDen;
	/* With this set, completion is reported through registered events; otherwise the client waits
	   in the bitstream lock. */
	uint32_t enableEncodeAsync;
	uint32_t enablePTD;
	/* A pointer to the caller's own record, which must stay alive for the call and carry its own
	   version word. */
	NV_ENC_CONFIG *encodeConfig;
	/* Upper bounds for a later reconfiguration to a larger picture size. */
	uint32_t maxEncodeWidth;
	uint32_t maxEncodeHeight;
} NV_ENC_INITIALIZE_PARAMS;

/* Carries the complete initialisation parameters, not just the changes, so clients keep the record
   they started with and edit it. The nested record needs its own version word. */
typedef struct NV_ENC_RECONFIGURE_PARAMS {
	uint32_t version;
	NV_ENC_INITIALIZE_PARAMS reInitEncodeParams;
	uint32_t resetEncoder : 1;
	uint32_t forceIDR : 1;
} NV_ENC_RECONFIGURE_PARAMS;

typedef struct NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
	uint32_t version;
	NV_ENC_DEVICE_TYPE deviceType;
	void *device;
	/* Takes the plain NVENCAPI_VERSION, while version above takes the tagged record word. */
	uint32_t apiVersion;
} NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS;

typedef struct NV_ENC_CAPS_PARAM {
	uint32_t version;
	NV_ENC_CAPS capsToQuery;
} NV_ENC_CAPS_PARAM;

/* The driver returns the handle here; it then names the buffer in encode, lock, unlock and destroy
   calls. */
typedef struct NV_ENC_CREATE_BITSTREAM_BUFFER {
	uint32_t version;
	NV_ENC_OUTPUT_PTR bitstreamBuffer;
} NV_ENC_CREATE_BITSTREAM_BUFFER;

/* An event is registered before a picture names it and unregistered before it is closed. */
typedef struct NV_ENC_EVENT_PARAMS {
	uint32_t version;
	void *completionEvent;
} NV_ENC_EVENT_PARAMS;

typedef struct NV_ENC_REGISTER_RESOURCE {
	uint32_t version;
	NV_ENC_INPUT_RESOURCE_TYPE resourceType;
	uint32_t width;
	uint32_t height;
	uint32_t pitch;
	void *resourceToRegister;
	/* Filled in by the driver, and the handle to use for mapping and unregistering. */
	NV_ENC_REGISTERED_PTR registeredResource;
	NV_ENC_BUFFER_FORMAT bufferFormat;
} NV_ENC_REGISTER_RESOURCE;

/* Turns a registered handle into the mapped one that goes into inputBuffer. The mapping must last
   until the picture has been encoded. */
typedef struct NV_ENC_MAP_INPUT_RESOURCE {
	uint32_t version;
	NV_ENC_REGISTERED_PTR registeredResource;
	NV_ENC_INPUT_PTR mappedResource;
	NV_ENC_BUFFER_FORMAT mappedBufferFmt;
} NV_ENC_MAP_INPUT_RESOURCE;

typedef struct NV_ENC_PIC_PARAMS {
	uint32_t version;
	uint32_t inputWidth;
	uint32_t inputHeight;
	uint32_t inputPitch;
	uint32_t encodePicFlags;
	/* The client's own value, handed back as outputTimeStamp so that output can be matched to its
	   input. */
	uint64_t inputTimeStamp;
	NV_ENC_INPUT_PTR inputBuffer;
	NV_ENC_OUTPUT_PTR outputBitstream;
	void *completionEvent;
	NV_ENC_BUFFER_FORMAT bufferFmt;
	NV_ENC_PIC_STRUCT pictureStruct;
} NV_ENC_PIC_PARAMS;

typedef struct NV_ENC_LOCK_BITSTREAM {
	uint32_t version;
	uint32_t doNotWait : 1;
	NV_ENC_OUTPUT_PTR outputBitstream;
	uint32_t frameIdx;
	uint32_t bitstreamSizeInBytes;
	uint64_t outputTimeStamp;
	NV_ENC_PIC_TYPE pictureType;
	/* Points into the driver's buffer and is valid only until the unlock, so the bytes must be
	   copied out before then. */
	void *bitstreamBufferPtr;
} NV_ENC_LOCK_BITSTREAM;

/* Opening is the only listed operation without an encoder argument; it returns the handle that the
   others take first. */
typedef NVENCSTATUS(NVENCAPI *PNVENCOPENENCODESESSIONEX)(
	NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS *params, void **encoder);
typedef NVENCSTATUS(NVENCAPI *PNVENCGETENCODECAPS)(void *encoder, GUID encode_guid,
						   NV_ENC_CAPS_PARAM *caps, int *value);
typedef NVENCSTATUS(NVENCAPI *PNVENCGETENCODEPRESETCONFIG)(void *encoder, GUID encode_guid,
							   GUID preset_guid,
							   NV_ENC_PRESET_CONFIG *preset_config);
typedef NVENCSTATUS(NVENCAPI *PNVENCINITIALIZEENCODER)(void *encoder,
						       NV_ENC_INITIALIZE_PARAMS *params);
typedef NVENCSTATUS(NVENCAPI *PNVENCCREATEBITSTREAMBUFFER)(void *encoder,
							   NV_ENC_CREATE_BITSTREAM_BUFFER *params);
typedef NVENCSTATUS(NVENCAPI *PNVENCDESTROYBITSTREAMBUFFER)(void *encoder,
							    NV_ENC_OUTPUT_PTR buffer);
typedef NVENCSTATUS(NVENCAPI *PNVENCREGISTERASYNCEVENT)(void *encoder, NV_ENC_EVENT_PARAMS *params);
typedef NVENCSTATUS(NVENCAPI *PNVENCUNREGISTERASYNCEVENT)(void *encoder,
							  NV_ENC_EVENT_PARAMS *params);
typedef NVENCSTATUS(NVENCAPI *PNVENCREGISTERRESOURCE)(void *encoder,
						      NV_ENC_REGISTER_RESOURCE *params);
typedef NVENCSTATUS(NVENCAPI *PNVENCUNREGISTERRESOURCE)(void *encoder,
							NV_ENC_REGISTERED_PTR resource);
typedef NVENCSTATUS(NVENCAPI *PNVENCMAPINPUTRESOURCE)(void *encoder,
						      NV_ENC_MAP_INPUT_RESOURCE *params);
typedef NVENCSTATUS(NVENCAPI *PNVENCUNMAPINPUTRESOURCE)(void *encoder, NV_ENC_INPUT_PTR mapped);
typedef NVENCSTATUS(NVENCAPI *PNVENCENCODEPICTURE)(void *encoder, NV_ENC_PIC_PARAMS *params);
typedef NVENCSTATUS(NVENCAPI *PNVENCLOCKBITSTREAM)(void *encoder, NV_ENC_LOCK_BITSTREAM *params);
typedef NVENCSTATUS(NVENCAPI *PNVENCUNLOCKBITSTREAM)(void *encoder, NV_ENC_OUTPUT_PTR buffer);
typedef NVENCSTATUS(NVENCAPI *PNVENCRECONFIGUREENCODER)(void *encoder,
							NV_ENC_RECONFIGURE_PARAMS *params);
typedef NVENCSTATUS(NVENCAPI *PNVENCDESTROYENCODER)(void *encoder);

/* The client sets version and NvEncodeAPICreateInstance fills in the pointers. The member order is
   part of the binary interface, so both sides must be built from the same declaration. */
typedef struct NV_ENCODE_API_FUNCTION_LIST {
	uint32_t version;
	uint32_t reserved;
	PNVENCOPENENCODESESSIONEX nvEncOpenEncodeSessionEx;
	PNVENCGETENCODECAPS nvEncGetEncodeCaps;
	PNVENCGETENCODEPRESETCONFIG nvEncGetEncodePresetConfig;
	PNVENCINITIALIZEENCODER nvEncInitializeEncoder;
	PNVENCCREATEBITSTREAMBUFFER nvEncCreateBitstreamBuffer;
	PNVENCDESTROYBITSTREAMBUFFER nvEncDestroyBitstreamBuffer;
	PNVENCREGISTERASYNCEVENT nvEncRegisterAsyncEvent;
	PNVENCUNREGISTERASYNCEVENT nvEncUnregisterAsyncEvent;
	PNVENCREGISTERRESOURCE nvEncRegisterResource;
	PNVENCUNREGISTERRESOURCE nvEncUnregisterResource;
	PNVENCMAPINPUTRESOURCE nvEncMapInputResource;
	PNVENCUNMAPINPUTRESOURCE nvEncUnmapInputResource;
	PNVENCENCODEPICTURE nvEncEncodePicture;
	PNVENCLOCKBITSTREAM nvEncLockBitstream;
	PNVENCUNLOCKBITSTREAM nvEncUnlockBitstream;
	PNVENCRECONFIGUREENCODER nvEncReconfigureEncoder;
	PNVENCDESTROYENCODER nvEncDestroyEncoder;
} NV_ENCODE_API_FUNCTION_LIST;

/* The library's entry points; clients load them at run time. */
NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t *version);
NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST *functions);

/* Types for the two entry points once their addresses have been looked up by name. */
typedef NVENCSTATUS(NVENCAPI *PNVENCODEAPIGETMAXSUPPORTEDVERSION)(uint32_t *version);
typedef NVENCSTATUS(NVENCAPI *PNVENCODEAPICREATEINSTANCE)(NV_ENCODE_API_FUNCTION_LIST *functions);

#ifdef __cplusplus
}
#endif
