// The software NVENC driver, used straight through its API as a client
// would: entry points, sessions, the picture type decision, asynchronous
// completion, blocking locks, end of stream, reconfiguration and the checks
// on what a client passes.
#include "nvenc_test_support.h"

#include "completion_event.h"
#include "quarn_dxgi_control.h"
#include "quarn_nvenc_control.h"
#include "tests/support/hevc_nal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

using namespace nvenc_test;

namespace {

// Calls the driver through the function list it fills in and checks status codes, coded pictures
// and the driver's own counters. The fixture opens a session, initialises it from a preset and
// makes slots, which tie together an output buffer, an event and a registered texture. A picture
// is uploaded, mapped and submitted, then copied out once complete, and a software decoder
// compares it with what went in. Driver version, capabilities and worker hold are set through
// process-wide calls, so tests put them back. An initialised encoder has to exist before slots can
// be made, and the session must end before its events are closed.
NV_ENCODE_API_FUNCTION_LIST functions()
{
	NV_ENCODE_API_FUNCTION_LIST nv{};
	nv.version = NV_ENCODE_API_FUNCTION_LIST_VER;
	EXPECT_EQ(NvEncodeAPICreateInstance(&nv), NV_ENC_SUCCESS);
	return nv;
}

// A record's version word with the API version of NVENC 8.1 in place of the
// header's: the same revision of the record, from an older API, whose layout
// this driver does not know.
uint32_t from_api_8_1(uint32_t version)
{
	// The mask clears the major version in bits 0 to 7 and the minor version in bits 24 to 27, and
	// keeps the record's revision, the fixed tag and bit 31. For revision 2 under API 11.1,
	// 0x7102000B becomes 0x71020008. The minor version is 1 in both APIs, so the low byte alone
	// differs.
	return (version & ~0x0f0000ffu) | 8u | (1u << 24);
}

// The entries of the function list, in the header's order, and whether the
// driver serves each one (the others answer NV_ENC_ERR_UNIMPLEMENTED).
std::vector<void *> list_entries(const NV_ENCODE_API_FUNCTION_LIST &nv)
{
	// The casts bring function pointers of different types into one vector, so that a loop can
	// test them by index. The reserved members are left out here, because the caller expects those
	// to be null and these to be filled.
	return {(void *)nv.nvEncOpenEncodeSession,
		(void *)nv.nvEncGetEncodeGUIDCount,
		(void *)nv.nvEncGetEncodeProfileGUIDCount,
		(void *)nv.nvEncGetEncodeProfileGUIDs,
		(void *)nv.nvEncGetEncodeGUIDs,
		(void *)nv.nvEncGetInputFormatCount,
		(void *)nv.nvEncGetInputFormats,
		(void *)nv.nvEncGetEncodeCaps,
		(void *)nv.nvEncGetEncodePresetCount,
		(void *)nv.nvEncGetEncodePresetGUIDs,
		(void *)nv.nvEncGetEncodePresetConfig,
		(void *)nv.nvEncInitializeEncoder,
		(void *)nv.nvEncCreateInputBuffer,
		(void *)nv.nvEncDestroyInputBuffer,
		(void *)nv.nvEncCreateBitstreamBuffer,
		(void *)nv.nvEncDestroyBitstreamBuffer,
		(void *)nv.nvEncEncodePicture,
		(void *)nv.nvEncLockBitstream,
		(void *)nv.nvEncUnlockBitstream,
		(void *)nv.nvEncLockInputBuffer,
		(void *)nv.nvEncUnlockInputBuffer,
		(void *)nv.nvEncGetEncodeStats,
		(void *)nv.nvEncGetSequenceParams,
		(void *)nv.nvEncRegisterAsyncEvent,
		(void *)nv.nvEncUnregisterAsyncEvent,
		(void *)nv.nvEncMapInputResource,
		(void *)nv.nvEncUnmapInputResource,
		(void *)nv.nvEncDestroyEncoder,
		(void *)nv.nvEncInvalidateRefFrames,
		(void *)nv.nvEncOpenEncodeSessionEx,
		(void *)nv.nvEncRegisterResource,
		(void *)nv.nvEncUnregisterResource,
		(void *)nv.nvEncReconfigureEncoder,
		(void *)nv.nvEncCreateMVBuffer,
		(void *)nv.nvEncDestroyMVBuffer,
		(void *)nv.nvEncRunMotionEstimationOnly,
		(void *)nv.nvEncGetLastErrorString,
		(void *)nv.nvEncSetIOCudaStreams,
		(void *)nv.nvEncGetEncodePresetConfigEx,
		(void *)nv.nvEncGetSequenceParamEx};
}

// The function list is NVIDIA's record: its version word is checked, every
// entry is filled, the reserved members are the client's to leave empty, and
// nothing is written past the record.
TEST(NvencDriverTest, FunctionListIsCheckedAndFilledWhole)
{
	// The three words are a wrong revision under the right API, the right revision under an older
	// API, and a word left at zero. After each refusal an entry must still be null, so a client
	// that ignores the status has no function to call.
	for (uint32_t version :
	     {NVENCAPI_STRUCT_VERSION(1), from_api_8_1(NV_ENCODE_API_FUNCTION_LIST_VER), 0u}) {
		NV_ENCODE_API_FUNCTION_LIST nv{};
		nv.version = version;
		EXPECT_EQ(NvEncodeAPICreateInstance(&nv), NV_ENC_ERR_INVALID_VERSION)
			<< std::hex << version;
		EXPECT_EQ(nv.nvEncOpenEncodeSessionEx, nullptr);
	}
	EXPECT_EQ(NvEncodeAPICreateInstance(nullptr), NV_ENC_ERR_INVALID_PTR);
	NV_ENCODE_API_FUNCTION_LIST dirty{};
	dirty.version = NV_ENCODE_API_FUNCTION_LIST_VER;
	// Any non-null pointer will do here; the record's own address is simply at hand. It sits at
	// index 5, so a check of the first reserved member alone would not find it.
	dirty.reserved2[5] = &dirty;
	EXPECT_EQ(NvEncodeAPICreateInstance(&dirty), NV_ENC_ERR_INVALID_PARAM);

	// The record in a larger block whose tail must stay as it was.
	std::vector<uint8_t> block(sizeof(NV_ENCODE_API_FUNCTION_LIST) + 256, 0);
	// The record part of the block stays zero, as the reserved members must be, and the 256 bytes
	// after it hold 0xA5. The pattern is not zero, so a driver that clears too much is caught as
	// well as one that writes too many entries.
	std::fill(block.begin() + sizeof(NV_ENCODE_API_FUNCTION_LIST), block.end(), 0xA5);
	auto *nv = reinterpret_cast<NV_ENCODE_API_FUNCTION_LIST *>(block.data());
	nv->version = NV_ENCODE_API_FUNCTION_LIST_VER;
	// An entry that is already set before the call must not be refused, unlike a reserved member.
	// The pointer is a marker and is not called.
	nv->nvEncOpenEncodeSessionEx = reinterpret_cast<PNVENCOPENENCODESESSIONEX>(1);
	ASSERT_EQ(NvEncodeAPICreateInstance(nv), NV_ENC_SUCCESS);
	EXPECT_TRUE(std::all_of(block.begin() + sizeof(NV_ENCODE_API_FUNCTION_LIST), block.end(),
				[](uint8_t b) { return b == 0xA5; }))
		<< "written past the record";
	std::vector<void *> entries = list_entries(*nv);
	for (size_t i = 0; i < entries.size(); i++)
		EXPECT_NE(entries[i], nullptr) << "entry " << i;
	EXPECT_EQ(nv->reserved1, nullptr);
	EXPECT_TRUE(std::all_of(std::begin(nv->reserved2), std::end(nv->reserved2),
				[](void *p) { return p == nullptr; }));
	// Both arguments are null, and the answer is still that the function is unimplemented: an
	// entry that is not served says so before it looks at what it was given.
	EXPECT_EQ(nv->nvEncCreateInputBuffer(nullptr, nullptr), NV_ENC_ERR_UNIMPLEMENTED)
		<< "input buffers in the driver's own memory are not served";
}

TEST(NvencDriverTest, DriverVersionIsConfigurable)
{
	// The three sources are tried from weakest to strongest: the built-in version, the environment
	// variable, then the control call. The low four bits are the minor version and the rest the
	// major, so 11.1 is (11 << 4) | 1 = 0xB1.
	uint32_t version = 0;
	ASSERT_EQ(NvEncodeAPIGetMaxSupportedVersion(&version), NV_ENC_SUCCESS);
	EXPECT_EQ(version, 0xB1u) << "the API version of the header, 11.1";
	EXPECT_EQ(version, NVENC_HEADER_DRIVER_VERSION);
	// The variable is set after a first query has already been answered, so the driver has to read
	// it on each query and not keep the first value. The 0x prefix is understood.
	setenv("QUARN_NVENC_DRIVER_VERSION", "0x80", 1);
	NvEncodeAPIGetMaxSupportedVersion(&version);
	EXPECT_EQ(version, 0x80u);
	quarn_nvenc_set_driver_version(0xC2);
	NvEncodeAPIGetMaxSupportedVersion(&version);
	EXPECT_EQ(version, 0xC2u) << "the control call wins over the environment";
	// Zero takes back the control call's version. Both settings belong to the process and would
	// otherwise reach the tests that run after this one.
	quarn_nvenc_set_driver_version(0);
	unsetenv("QUARN_NVENC_DRIVER_VERSION");
	EXPECT_EQ(NvEncodeAPIGetMaxSupportedVersion(nullptr), NV_ENC_ERR_INVALID_PTR);
}

TEST(NvencDriverTest, AnOlderDriverRefusesTheHeadersRecords)
{
	// 0xB0 stands for 11.0, one minor version below the 11.1 that the list's version word asks
	// for. 0xC2 stands for 12.2, which is above it and therefore accepted.
	quarn_nvenc_set_driver_version(0xB0);
	NV_ENCODE_API_FUNCTION_LIST nv{};
	nv.version = NV_ENCODE_API_FUNCTION_LIST_VER;
	EXPECT_EQ(NvEncodeAPICreateInstance(&nv), NV_ENC_ERR_INVALID_VERSION)
		<< "a list of API 11.1 for a driver of 11.0";
	quarn_nvenc_set_driver_version(0xC2);
	// The same record is passed again, so the refusal before must not have left anything in it
	// that the driver would now reject.
	EXPECT_EQ(NvEncodeAPICreateInstance(&nv), NV_ENC_SUCCESS)
		<< "a newer driver serves clients of 11.1";
	quarn_nvenc_set_driver_version(0);
}

// Fills in parameters the driver accepts as they are, with the remaining members zero. Tests that
// expect a refusal change one member of this record, so the status they get can be traced to that
// member.
NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS session_params(void *device)
{
	NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p{};
	p.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
	p.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
	p.device = device;
	p.apiVersion = NVENCAPI_VERSION;
	return p;
}

// A 320x240 NV12 frame from `input` into `output`.
NV_ENC_PIC_PARAMS picture_params(NV_ENC_INPUT_PTR input, NV_ENC_OUTPUT_PTR output)
{
	// The completion event stays null here, and an asynchronous session refuses such a picture
	// with NV_ENC_ERR_INVALID_EVENT, so callers set it themselves. The size must equal the one the
	// session was initialised with; a width of 640 is refused.
	NV_ENC_PIC_PARAMS pic{};
	pic.version = NV_ENC_PIC_PARAMS_VER;
	pic.inputWidth = 320;
	pic.inputHeight = 240;
	pic.inputBuffer = input;
	pic.outputBitstream = output;
	pic.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
	pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
	return pic;
}

// Holds one session at a time with the records it was initialised from. Events belong to the
// fixture and are closed in TearDown, while the textures belong to the GPU, which as a member is
// destroyed after TearDown has ended the session. Tests that replace the session must destroy the
// old one themselves, since opening just overwrites the handle.
class DriverTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// These settings outlive a session and a test, so whatever an earlier test left behind is
		// cleared before anything is opened. The adapter list must be in place before the GPU
		// creates its device.
		quarn_nvenc_clear_failures();
		quarn_nvenc_reset_caps();
		quarn_nvenc_set_driver_version(0);
		quarn_dxgi_set_adapters("10de:1c82");
		std::string error;
		ASSERT_TRUE(gpu.open(320, 240, &error)) << error;
		nv = functions();
	}
	void TearDown() override
	{
		// A test that fails an assertion while the workers are held returns before it lets them
		// go. Releasing them first keeps the destruction below, and the next test, from meeting
		// workers that are still held.
		quarn_nvenc_hold_workers(false);
		// The session goes first: the driver may signal the events until
		// they are unregistered or the session has ended.
		if (session)
			nv.nvEncDestroyEncoder(session);
		for (void *event : events)
			completion_event_close(event);
	}

	// Writes the handle straight into the member that TearDown destroys. A session that is still
	// open there would be lost, so callers destroy it and reset the member first.
	NVENCSTATUS open_session()
	{
		NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p = session_params(gpu.device());
		return nv.nvEncOpenEncodeSessionEx(&p, &session);
	}

	// The preset's configuration with the given changes, initialised.
	NVENCSTATUS initialize(const GUID &preset, int frame_interval_p, uint32_t idr_period,
			       bool async = true, void (*change)(NV_ENC_CONFIG &) = nullptr,
			       void (*change_params)(NV_ENC_INITIALIZE_PARAMS &) = nullptr)
	{
		// The driver checks the version word of the outer record and that of the configuration
		// inside it, so both must be set before the call even though the configuration is output.
		NV_ENC_PRESET_CONFIG preset_config{};
		preset_config.version = NV_ENC_PRESET_CONFIG_VER;
		preset_config.presetCfg.version = NV_ENC_CONFIG_VER;
		NVENCSTATUS s = nv.nvEncGetEncodePresetConfig(session, NV_ENC_CODEC_HEVC_GUID,
							      preset, &preset_config);
		if (s != NV_ENC_SUCCESS)
			return s;
		// Kept in a member and not on the stack, because params.encodeConfig points to it and
		// tests pass params on to the driver again after this method has returned.
		config = preset_config.presetCfg;
		// The interval is the distance between anchor pictures: 1 gives no B-frames, 3 gives two
		// between anchors, and 0 is refused. With the GOP length equal to the IDR period, the
		// configuration asks for no intra pictures between IDR pictures. Repeating the parameter
		// sets lets a decoder start from the stream with no extra data.
		config.frameIntervalP = frame_interval_p;
		config.gopLength = idr_period;
		config.encodeCodecConfig.hevcConfig.idrPeriod = idr_period;
		config.encodeCodecConfig.hevcConfig.repeatSPSPPS = 1;
		// The changes are plain function pointers, so lambdas that capture cannot be passed. Tests
		// that need a varying value put it in a static variable, which a lambda without captures
		// can read.
		if (change)
			change(config);
		// Starts from a cleared record each time, so a member changed by an earlier attempt does
		// not carry over. When the preset lookup above fails, this line is not reached and the
		// params of the earlier attempt remain.
		params = NV_ENC_INITIALIZE_PARAMS{};
		params.version = NV_ENC_INITIALIZE_PARAMS_VER;
		params.encodeGUID = NV_ENC_CODEC_HEVC_GUID;
		params.presetGUID = preset;
		params.encodeWidth = params.darWidth = 320;
		params.encodeHeight = params.darHeight = 240;
		params.frameRateNum = 30;
		params.frameRateDen = 1;
		// The fetch method reads this flag again to decide whether to wait for the completion
		// event or to let the lock itself block.
		params.enableEncodeAsync = async;
		// Hands the picture type decision to the driver. The tests depend on it: they submit plain
		// frames and check which ones come back as IDR, I, P or B.
		params.enablePTD = 1;
		params.encodeConfig = &config;
		if (change_params)
			change_params(params);
		return nv.nvEncInitializeEncoder(session, &params);
	}

	// A bundle of handles that can be copied freely, since it owns nothing. The mapped member is
	// non-null from a successful mapping in submit until fetch has unmapped it, and in between the
	// slot must not be submitted again.
	struct Slot {
		NV_ENC_OUTPUT_PTR buffer = nullptr;
		void *event = nullptr;
		NV_ENC_REGISTERED_PTR registration = nullptr;
		NV_ENC_INPUT_PTR mapped = nullptr;
	};

	// Needs an initialised encoder, because the bitstream buffer is refused without one. Failures
	// are recorded with EXPECT, since the ASSERT macros cannot be used in a function that returns
	// a value.
	Slot make_slot()
	{
		Slot slot;
		NV_ENC_CREATE_BITSTREAM_BUFFER buf{};
		buf.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
		EXPECT_EQ(nv.nvEncCreateBitstreamBuffer(session, &buf), NV_ENC_SUCCESS);
		slot.buffer = buf.bitstreamBuffer;
		// An event made this way stays set after a wait, so tests can still look at it after fetch
		// has waited on it. Submitting a picture with it resets it.
		slot.event = completion_event_create(true);
		// Recorded before registration is tried, so that TearDown closes the event even when the
		// driver refuses it.
		events.push_back(slot.event);
		NV_ENC_EVENT_PARAMS ev{};
		ev.version = NV_ENC_EVENT_PARAMS_VER;
		ev.completionEvent = slot.event;
		EXPECT_EQ(nv.nvEncRegisterAsyncEvent(session, &ev), NV_ENC_SUCCESS);
		NV_ENC_REGISTER_RESOURCE res{};
		res.version = NV_ENC_REGISTER_RESOURCE_VER;
		res.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
		// Each slot gets a texture of its own, because the driver reads a texture after submission
		// has returned. A texture shared between slots could be overwritten while an earlier
		// picture still needs it.
		res.resourceToRegister = gpu.make_texture();
		res.width = 320;
		res.height = 240;
		res.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
		EXPECT_EQ(nv.nvEncRegisterResource(session, &res), NV_ENC_SUCCESS);
		slot.registration = res.registeredResource;
		textures[slot.registration] =
			static_cast<ID3D11Texture2D *>(res.resourceToRegister);
		return slot;
	}

	// Submits the end of the stream, signalled on the slot's event.
	NVENCSTATUS end_stream(Slot &slot)
	{
		// The flag alone makes this the end of the stream: there is no input, output buffer or
		// size. The slot should have no picture in flight, since its event could otherwise be set
		// by that picture instead of by the end.
		NV_ENC_PIC_PARAMS eos{};
		eos.version = NV_ENC_PIC_PARAMS_VER;
		eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
		eos.completionEvent = slot.event;
		return nv.nvEncEncodePicture(session, &eos);
	}

	// Answers NV_ENC_ERR_NEED_MORE_INPUT when the driver has accepted the picture but holds it
	// back for later ones, so callers must not take that status for a failure. The mapping is kept
	// in that case too, until the slot is fetched.
	NVENCSTATUS submit(Slot &slot, const std::vector<uint8_t> &picture, uint64_t pts,
			   uint32_t flags = 0)
	{
		// The upload comes before the mapping, so the texture has its contents by the time the
		// driver may read it. It overwrites whatever was there, so the slot's previous picture
		// must have been fetched.
		gpu.upload(textures[slot.registration], picture);
		NV_ENC_MAP_INPUT_RESOURCE map{};
		map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
		map.registeredResource = slot.registration;
		NVENCSTATUS s = nv.nvEncMapInputResource(session, &map);
		if (s != NV_ENC_SUCCESS)
			return s;
		slot.mapped = map.mappedResource;
		NV_ENC_PIC_PARAMS pic = picture_params(slot.mapped, slot.buffer);
		pic.inputTimeStamp = pts;
		pic.completionEvent = slot.event;
		pic.encodePicFlags = flags;
		return nv.nvEncEncodePicture(session, &pic);
	}

	struct Output {
		std::vector<uint8_t> data;
		uint64_t pts;
		NV_ENC_PIC_TYPE type;
	};

	// Takes the slot's picture out as an asynchronous client must: after
	// the slot's completion event (bounded, so that a picture that never
	// completes fails the test instead of hanging it).
	NVENCSTATUS fetch(Slot &slot, Output *out)
	{
		// The flag is that of the last initialisation. Synchronous sessions skip the wait, and the
		// lock below blocks until the picture is ready because doNotWait stays zero.
		if (params.enableEncodeAsync && !completion_event_wait(slot.event, 30000)) {
			ADD_FAILURE() << "the picture did not complete";
			return NV_ENC_ERR_GENERIC;
		}
		NV_ENC_LOCK_BITSTREAM lock{};
		lock.version = NV_ENC_LOCK_BITSTREAM_VER;
		lock.outputBitstream = slot.buffer;
		NVENCSTATUS s = nv.nvEncLockBitstream(session, &lock);
		if (s != NV_ENC_SUCCESS)
			return s;
		const auto *bytes = static_cast<const uint8_t *>(lock.bitstreamBufferPtr);
		// The bytes are copied while the buffer is locked; the pointer belongs to the driver and
		// must not be used after the unlock.
		out->data.assign(bytes, bytes + lock.bitstreamSizeInBytes);
		out->pts = lock.outputTimeStamp;
		out->type = lock.pictureType;
		s = nv.nvEncUnlockBitstream(session, slot.buffer);
		// The input is unmapped after the output has been taken, when the driver has finished
		// reading the texture. Clearing the handle keeps a later fetch from unmapping it twice. If
		// the unlock fails, the mapping stays.
		if (s == NV_ENC_SUCCESS && slot.mapped) {
			s = nv.nvEncUnmapInputResource(session, slot.mapped);
			slot.mapped = nullptr;
		}
		return s;
	}

	// Reads the last record the driver keeps, which is that of the session opened most recently.
	// It can still be read after that session is destroyed, but at least one session must have
	// been opened, or the index would fall below zero.
	quarn_nvenc_record record()
	{
		quarn_nvenc_record r{};
		quarn_nvenc_get_record(quarn_nvenc_record_count() - 1, &r);
		return r;
	}

	HostGpu gpu;
	NV_ENCODE_API_FUNCTION_LIST nv{};
	void *session = nullptr;
	// Copies of params share this record through their encodeConfig pointer. A change made here
	// after such a copy is therefore what the driver sees when the copy is passed to it.
	NV_ENC_CONFIG config{};
	NV_ENC_INITIALIZE_PARAMS params{};
	std::vector<void *> events;
	// Maps a registration handle to its texture so that submit can find where to write the
	// picture. The pointers are borrowed from the GPU.
	std::map<void *, ID3D11Texture2D *> textures;
};

TEST_F(DriverTest, SessionsAreOpenedOnlyOnADirect3D11Device)
{
	struct Case {
		const char *what;
		void (*change)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS &);
		NVENCSTATUS status;
	} cases[] = {
		{"version word",
		 [](NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS &p) {
			 p.version = NVENCAPI_STRUCT_VERSION(9);
		 },
		 NV_ENC_ERR_INVALID_VERSION},
		{"api version 8.1, whose records the driver does not know",
		 [](NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS &p) { p.apiVersion = 8 | (1u << 24); },
		 NV_ENC_ERR_INVALID_VERSION},
		{"api version 12.0, above the driver's",
		 [](NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS &p) { p.apiVersion = 12 | (0u << 24); },
		 NV_ENC_ERR_INVALID_VERSION},
		{"device type",
		 [](NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS &p) {
			 p.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
		 },
		 NV_ENC_ERR_UNSUPPORTED_DEVICE},
		{"no device", [](NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS &p) { p.device = nullptr; },
		 NV_ENC_ERR_INVALID_PTR},
	};
	// Both the status and the handle are checked: a refused open must leave the handle null, or a
	// client might later destroy a session that does not exist.
	for (const Case &c : cases) {
		NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p = session_params(gpu.device());
		c.change(p);
		void *s = nullptr;
		EXPECT_EQ(nv.nvEncOpenEncodeSessionEx(&p, &s), c.status) << c.what;
		EXPECT_EQ(s, nullptr) << c.what;
	}

	// An object that is no Direct3D 11 device.
	IDXGIFactory1 *factory = nullptr;
	// A real object with the wrong interface is used, so the null check does not catch it and the
	// driver has to find out that it is no device. That gives a status of its own, apart from the
	// one for a null pointer.
	CreateDXGIFactory1(&IID_IDXGIFactory1, (void **)&factory);
	NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p = session_params(factory);
	void *s = nullptr;
	EXPECT_EQ(nv.nvEncOpenEncodeSessionEx(&p, &s), NV_ENC_ERR_INVALID_DEVICE);
	factory->lpVtbl->Release(factory);

	// The function list was created earlier, when the driver's version was high enough. The
	// refusal here shows that the version is checked again when a session is opened.
	quarn_nvenc_set_driver_version(0xB0);
	EXPECT_EQ(open_session(), NV_ENC_ERR_INVALID_VERSION)
		<< "a driver older than the API asked for";
	quarn_nvenc_set_driver_version(0xC2);
	EXPECT_EQ(open_session(), NV_ENC_SUCCESS) << "a newer driver";
	nv.nvEncDestroyEncoder(session);
	session = nullptr;
	quarn_nvenc_set_driver_version(0);
	EXPECT_EQ(open_session(), NV_ENC_SUCCESS);
}

TEST_F(DriverTest, CapabilitiesAreConfigurable)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	auto query = [&](int cap, int *value) {
		NV_ENC_CAPS_PARAM p{};
		p.version = NV_ENC_CAPS_PARAM_VER;
		p.capsToQuery = (NV_ENC_CAPS)cap;
		return nv.nvEncGetEncodeCaps(session, NV_ENC_CODEC_HEVC_GUID, &p, value);
	};
	// Starts at -1, so a query that succeeds without writing its answer cannot pass for a
	// capability of 0 or 1.
	int value = -1;
	for (int cap : {20, 37, 38}) {
		ASSERT_EQ(query(cap, &value), NV_ENC_SUCCESS);
		EXPECT_EQ(value, 1) << "capability " << cap;
	}
	// A capability the driver does not know is no error: it is reported as 0. The value was 1
	// after the loop, so the 0 must have been written by this query.
	EXPECT_EQ(query(99, &value), NV_ENC_SUCCESS);
	EXPECT_EQ(value, 0);
	// The session is already open, so capabilities are looked up when they are queried and not
	// fixed when the session opens.
	quarn_nvenc_set_cap(37, 0);
	query(37, &value);
	EXPECT_EQ(value, 0);
	// The variable takes a list of number and value pairs separated by commas. It is removed below
	// because SetUp does not clear it, while the control call's change is undone by the next
	// SetUp.
	setenv("QUARN_NVENC_CAPS", "20=0,38=5", 1);
	query(20, &value);
	EXPECT_EQ(value, 0);
	query(38, &value);
	EXPECT_EQ(value, 5);
	unsetenv("QUARN_NVENC_CAPS");

	NV_ENC_CAPS_PARAM p{};
	p.version = NV_ENC_CAPS_PARAM_VER;
	p.capsToQuery = NV_ENC_CAPS_SUPPORT_LOOKAHEAD;
	EXPECT_EQ(nv.nvEncGetEncodeCaps(session, NV_ENC_CODEC_H264_GUID, &p, &value),
		  NV_ENC_ERR_UNSUPPORTED_PARAM)
		<< "this driver encodes HEVC only";
}

// Every record a client passes is checked by its own version word, as a
// driver checks it: each operation once with the header's word (served), once
// with another revision of the header's API and once with the record's
// revision from API 8.1 (both refused with NV_ENC_ERR_INVALID_VERSION).
TEST_F(DriverTest, EveryRecordIsCheckedByItsVersionWord)
{
	using Word = uint32_t (*)(uint32_t);
	// A fresh session, initialised unless `initialise` is false.
	auto fresh = [&](bool initialise) {
		// Initialisation is accepted once per session, so every check starts on a new one. This
		// also keeps a refused call from influencing the next.
		if (session)
			nv.nvEncDestroyEncoder(session);
		session = nullptr;
		EXPECT_EQ(open_session(), NV_ENC_SUCCESS);
		if (initialise) {
			EXPECT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 1, 30), NV_ENC_SUCCESS);
		}
	};
	struct Case {
		const char *record;
		// These calls capture the fixture and so need std::function, while the version word is
		// changed by a plain function pointer that can also be stored in a static variable.
		std::function<NVENCSTATUS(Word)> call;
	};
	std::vector<Case> cases = {
		{"NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS",
		 [&](Word w) {
			 NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p = session_params(gpu.device());
			 p.version = w(p.version);
			 void *s = nullptr;
			 NVENCSTATUS status = nv.nvEncOpenEncodeSessionEx(&p, &s);
			 // This handle is local and TearDown does not know it, so the session that opens with
			 // the header's word has to be ended here.
			 if (s)
				 nv.nvEncDestroyEncoder(s);
			 return status;
		 }},
		{"NV_ENC_CAPS_PARAM",
		 [&](Word w) {
			 fresh(false);
			 NV_ENC_CAPS_PARAM p{};
			 p.version = w(NV_ENC_CAPS_PARAM_VER);
			 p.capsToQuery = NV_ENC_CAPS_SUPPORT_LOOKAHEAD;
			 int value = 0;
			 return nv.nvEncGetEncodeCaps(session, NV_ENC_CODEC_HEVC_GUID, &p, &value);
		 }},
		{"NV_ENC_PRESET_CONFIG",
		 [&](Word w) {
			 fresh(false);
			 NV_ENC_PRESET_CONFIG p{};
			 p.version = w(NV_ENC_PRESET_CONFIG_VER);
			 // The inner record keeps a correct word while the outer one is varied, and the next
			 // case does the reverse. A refusal can then come from one record only.
			 p.presetCfg.version = NV_ENC_CONFIG_VER;
			 return nv.nvEncGetEncodePresetConfig(session, NV_ENC_CODEC_HEVC_GUID,
							      NV_ENC_PRESET_HQ_GUID, &p);
		 }},
		{"NV_ENC_CONFIG in NV_ENC_PRESET_CONFIG",
		 [&](Word w) {
			 fresh(false);
			 NV_ENC_PRESET_CONFIG p{};
			 p.version = NV_ENC_PRESET_CONFIG_VER;
			 p.presetCfg.version = w(NV_ENC_CONFIG_VER);
			 return nv.nvEncGetEncodePresetConfig(session, NV_ENC_CODEC_HEVC_GUID,
							      NV_ENC_PRESET_HQ_GUID, &p);
		 }},
		{"NV_ENC_INITIALIZE_PARAMS",
		 [&](Word w) {
			 fresh(false);
			 // The change passed to initialize cannot capture the word, so it goes through a
			 // static variable. It is assigned on a separate line because a static initialiser
			 // would run for the first word alone and the later words would be ignored.
			 static Word word;
			 word = w;
			 return initialize(
				 NV_ENC_PRESET_HP_GUID, 1, 30, true, nullptr,
				 [](NV_ENC_INITIALIZE_PARAMS &p) { p.version = word(p.version); });
		 }},
		{"NV_ENC_CONFIG in NV_ENC_INITIALIZE_PARAMS",
		 [&](Word w) {
			 fresh(false);
			 static Word word;
			 word = w;
			 return initialize(NV_ENC_PRESET_HP_GUID, 1, 30, true,
					   [](NV_ENC_CONFIG &c) { c.version = word(c.version); });
		 }},
		{"NV_ENC_RECONFIGURE_PARAMS",
		 [&](Word w) {
			 fresh(true);
			 NV_ENC_RECONFIGURE_PARAMS re{};
			 re.version = w(NV_ENC_RECONFIGURE_PARAMS_VER);
			 re.reInitEncodeParams = params;
			 return nv.nvEncReconfigureEncoder(session, &re);
		 }},
		{"NV_ENC_INITIALIZE_PARAMS in NV_ENC_RECONFIGURE_PARAMS",
		 [&](Word w) {
			 fresh(true);
			 NV_ENC_RECONFIGURE_PARAMS re{};
			 re.version = NV_ENC_RECONFIGURE_PARAMS_VER;
			 re.reInitEncodeParams = params;
			 re.reInitEncodeParams.version = w(params.version);
			 return nv.nvEncReconfigureEncoder(session, &re);
		 }},
		{"NV_ENC_CREATE_BITSTREAM_BUFFER",
		 [&](Word w) {
			 fresh(true);
			 NV_ENC_CREATE_BITSTREAM_BUFFER p{};
			 p.version = w(NV_ENC_CREATE_BITSTREAM_BUFFER_VER);
			 return nv.nvEncCreateBitstreamBuffer(session, &p);
		 }},
		{"NV_ENC_EVENT_PARAMS",
		 [&](Word w) {
			 fresh(true);
			 NV_ENC_EVENT_PARAMS p{};
			 p.version = w(NV_ENC_EVENT_PARAMS_VER);
			 p.completionEvent = completion_event_create(true);
			 // Handed to the fixture before registration, so it is closed after the last session
			 // has ended whether or not the driver accepted it.
			 events.push_back(p.completionEvent);
			 return nv.nvEncRegisterAsyncEvent(session, &p);
		 }},
		{"NV_ENC_REGISTER_RESOURCE",
		 [&](Word w) {
			 fresh(true);
			 NV_ENC_REGISTER_RESOURCE p{};
			 p.version = w(NV_ENC_REGISTER_RESOURCE_VER);
			 p.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
			 p.resourceToRegister = gpu.make_texture();
			 p.width = 320;
			 p.height = 240;
			 p.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
			 return nv.nvEncRegisterResource(session, &p);
		 }},
		{"NV_ENC_MAP_INPUT_RESOURCE",
		 [&](Word w) {
			 fresh(true);
			 Slot slot = make_slot();
			 NV_ENC_MAP_INPUT_RESOURCE p{};
			 p.version = w(NV_ENC_MAP_INPUT_RESOURCE_VER);
			 p.registeredResource = slot.registration;
			 return nv.nvEncMapInputResource(session, &p);
		 }},
		{"NV_ENC_PIC_PARAMS",
		 [&](Word w) {
			 fresh(true);
			 Slot slot = make_slot();
			 NV_ENC_MAP_INPUT_RESOURCE map{};
			 map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
			 map.registeredResource = slot.registration;
			 EXPECT_EQ(nv.nvEncMapInputResource(session, &map), NV_ENC_SUCCESS);
			 NV_ENC_PIC_PARAMS pic = picture_params(map.mappedResource, slot.buffer);
			 pic.version = w(pic.version);
			 pic.completionEvent = slot.event;
			 return nv.nvEncEncodePicture(session, &pic);
		 }},
		{"NV_ENC_LOCK_BITSTREAM",
		 [&](Word w) {
			 fresh(true);
			 Slot slot = make_slot();
			 EXPECT_EQ(submit(slot, moving_picture(320, 240, 0), 0), NV_ENC_SUCCESS);
			 // The picture must be complete before the lock is tried. In an asynchronous session
			 // an early lock is refused as an invalid call, which would hide the answer about the
			 // version word.
			 EXPECT_TRUE(completion_event_wait(slot.event, 30000));
			 NV_ENC_LOCK_BITSTREAM lock{};
			 lock.version = w(NV_ENC_LOCK_BITSTREAM_VER);
			 lock.outputBitstream = slot.buffer;
			 NVENCSTATUS status = nv.nvEncLockBitstream(session, &lock);
			 if (status == NV_ENC_SUCCESS)
				 nv.nvEncUnlockBitstream(session, slot.buffer);
			 return status;
		 }},
	};
	// The second word uses revision 9, which none of these records has, and keeps bit 31 because
	// some records set it. A word of 0xF107000B becomes 0xF109000B, so the revision is the one
	// thing that differs.
	const struct {
		const char *what;
		Word word;
		NVENCSTATUS status;
	} words[] = {
		{"the header's", [](uint32_t v) { return v; }, NV_ENC_SUCCESS},
		{"another revision",
		 [](uint32_t v) { return NVENCAPI_STRUCT_VERSION(9) | (v & (1u << 31)); },
		 NV_ENC_ERR_INVALID_VERSION},
		{"API 8.1's", from_api_8_1, NV_ENC_ERR_INVALID_VERSION},
	};
	// Runs 14 cases with 3 words each, 42 calls in total. EXPECT lets the loop go on after a
	// mismatch, so one run shows each record that is not checked.
	for (const Case &c : cases)
		for (const auto &word : words)
			EXPECT_EQ(c.call(word.word), word.status)
				<< c.record << " with " << word.what << " version word";
}

// GUIDs: the driver knows NVIDIA's codec, preset and profile GUIDs, lists the
// ones it serves, refuses a GUID it does not know with
// NV_ENC_ERR_INVALID_PARAM and a codec it knows but does not encode (H.264)
// with NV_ENC_ERR_UNSUPPORTED_PARAM.
TEST_F(DriverTest, UnknownGuidsAreRefused)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	const GUID unknown = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

	uint32_t count = 0;
	ASSERT_EQ(nv.nvEncGetEncodeGUIDCount(session, &count), NV_ENC_SUCCESS);
	ASSERT_EQ(count, 1u);
	GUID codecs[4];
	// There is room for four GUIDs but one is served, so the count that comes back must be the
	// number written and not the room offered.
	ASSERT_EQ(nv.nvEncGetEncodeGUIDs(session, codecs, 4, &count), NV_ENC_SUCCESS);
	ASSERT_EQ(count, 1u);
	EXPECT_TRUE(IsEqualGUID(&codecs[0], &NV_ENC_CODEC_HEVC_GUID));

	ASSERT_EQ(nv.nvEncGetEncodePresetCount(session, NV_ENC_CODEC_HEVC_GUID, &count),
		  NV_ENC_SUCCESS);
	std::vector<GUID> presets(count);
	ASSERT_EQ(nv.nvEncGetEncodePresetGUIDs(session, NV_ENC_CODEC_HEVC_GUID, presets.data(),
					       count, &count),
		  NV_ENC_SUCCESS);
	EXPECT_EQ(count, 8u) << "the presets of the encoder's settings";
	for (const GUID &preset : presets) {
		NV_ENC_PRESET_CONFIG p{};
		p.version = NV_ENC_PRESET_CONFIG_VER;
		p.presetCfg.version = NV_ENC_CONFIG_VER;
		EXPECT_EQ(
			nv.nvEncGetEncodePresetConfig(session, NV_ENC_CODEC_HEVC_GUID, preset, &p),
			NV_ENC_SUCCESS)
			<< "a listed preset is served";
		// The driver fills in the version of the rate control record nested in the configuration,
		// so a client can pass a preset's configuration on without setting it.
		EXPECT_EQ(p.presetCfg.rcParams.version, NV_ENC_RC_PARAMS_VER);
	}
	GUID profiles[3];
	ASSERT_EQ(
		nv.nvEncGetEncodeProfileGUIDs(session, NV_ENC_CODEC_HEVC_GUID, profiles, 3, &count),
		NV_ENC_SUCCESS);
	EXPECT_EQ(count, 3u);
	EXPECT_TRUE(IsEqualGUID(&profiles[0], &NV_ENC_HEVC_PROFILE_MAIN_GUID));
	NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
	ASSERT_EQ(nv.nvEncGetInputFormats(session, NV_ENC_CODEC_HEVC_GUID, &format, 1, &count),
		  NV_ENC_SUCCESS);
	EXPECT_EQ(format, NV_ENC_BUFFER_FORMAT_NV12);

	NV_ENC_CAPS_PARAM caps{};
	caps.version = NV_ENC_CAPS_PARAM_VER;
	caps.capsToQuery = NV_ENC_CAPS_SUPPORT_LOOKAHEAD;
	int value = 0;
	NV_ENC_PRESET_CONFIG preset{};
	preset.version = NV_ENC_PRESET_CONFIG_VER;
	preset.presetCfg.version = NV_ENC_CONFIG_VER;
	// The calls run while this array is being built, in the order written, and the loop below
	// merely compares the stored results. They must therefore stay ahead of the lambda that
	// replaces the session.
	struct {
		const char *what;
		NVENCSTATUS status, expected;
	} cases[] = {
		{"caps of an unknown codec", nv.nvEncGetEncodeCaps(session, unknown, &caps, &value),
		 NV_ENC_ERR_INVALID_PARAM},
		{"caps of H.264",
		 nv.nvEncGetEncodeCaps(session, NV_ENC_CODEC_H264_GUID, &caps, &value),
		 NV_ENC_ERR_UNSUPPORTED_PARAM},
		{"presets of an unknown codec",
		 nv.nvEncGetEncodePresetCount(session, unknown, &count), NV_ENC_ERR_INVALID_PARAM},
		{"an unknown preset",
		 nv.nvEncGetEncodePresetConfig(session, NV_ENC_CODEC_HEVC_GUID, unknown, &preset),
		 NV_ENC_ERR_INVALID_PARAM},
		{"a codec GUID as preset",
		 nv.nvEncGetEncodePresetConfig(session, NV_ENC_CODEC_HEVC_GUID,
					       NV_ENC_CODEC_HEVC_GUID, &preset),
		 NV_ENC_ERR_INVALID_PARAM},
		{"a preset of an unknown codec",
		 nv.nvEncGetEncodePresetConfig(session, unknown, NV_ENC_PRESET_HQ_GUID, &preset),
		 NV_ENC_ERR_INVALID_PARAM},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.status, c.expected) << c.what;

	// At initialisation: the codec, the preset and the profile.
	static GUID guid;
	// Takes the change of the parameters first and that of the configuration second, the reverse
	// of what initialize expects, so the two are swapped in the call. The old session is destroyed
	// without a check because one is known to be open here.
	auto init_with = [&](void (*change)(NV_ENC_INITIALIZE_PARAMS &),
			     void (*config_change)(NV_ENC_CONFIG &)) {
		nv.nvEncDestroyEncoder(session);
		session = nullptr;
		EXPECT_EQ(open_session(), NV_ENC_SUCCESS);
		return initialize(NV_ENC_PRESET_HQ_GUID, 1, 30, true, config_change, change);
	};
	// The lambdas below read this static variable, since they cannot capture. It must be set
	// before the first of them runs.
	guid = unknown;
	EXPECT_EQ(init_with([](NV_ENC_INITIALIZE_PARAMS &p) { p.encodeGUID = guid; }, nullptr),
		  NV_ENC_ERR_INVALID_PARAM)
		<< "unknown codec";
	EXPECT_EQ(
		init_with(
			[](NV_ENC_INITIALIZE_PARAMS &p) { p.encodeGUID = NV_ENC_CODEC_H264_GUID; },
			nullptr),
		NV_ENC_ERR_UNSUPPORTED_PARAM)
		<< "H.264";
	EXPECT_EQ(init_with([](NV_ENC_INITIALIZE_PARAMS &p) { p.presetGUID = guid; }, nullptr),
		  NV_ENC_ERR_INVALID_PARAM)
		<< "unknown preset";
	EXPECT_EQ(init_with(nullptr, [](NV_ENC_CONFIG &c) { c.profileGUID = guid; }),
		  NV_ENC_ERR_INVALID_PARAM)
		<< "unknown profile";
	// This GUID is a real profile, but of another codec. It is refused as an invalid parameter,
	// whereas H.264 given as the codec is refused as unsupported.
	EXPECT_EQ(
		init_with(nullptr,
			  [](NV_ENC_CONFIG &c) { c.profileGUID = NV_ENC_H264_PROFILE_HIGH_GUID; }),
		NV_ENC_ERR_INVALID_PARAM)
		<< "an H.264 profile for HEVC";
	EXPECT_EQ(init_with(nullptr,
			    [](NV_ENC_CONFIG &c) {
				    c.profileGUID = NV_ENC_HEVC_PROFILE_MAIN10_GUID;
			    }),
		  NV_ENC_SUCCESS);
}

// The members NVIDIA's header says a client must leave zero are checked, so
// that a record the client did not clear is refused instead of read.
TEST_F(DriverTest, ReservedMembersMustBeLeftZero)
{
	auto init_with = [&](void (*change)(NV_ENC_INITIALIZE_PARAMS &),
			     void (*config_change)(NV_ENC_CONFIG &)) {
		if (session)
			nv.nvEncDestroyEncoder(session);
		session = nullptr;
		EXPECT_EQ(open_session(), NV_ENC_SUCCESS);
		return initialize(NV_ENC_PRESET_HQ_GUID, 1, 30, true, config_change, change);
	};
	EXPECT_EQ(init_with([](NV_ENC_INITIALIZE_PARAMS &p) { p.reserved[10] = 1; }, nullptr),
		  NV_ENC_ERR_INVALID_PARAM);
	EXPECT_EQ(init_with([](NV_ENC_INITIALIZE_PARAMS &p) { p.privDataSize = 4; }, nullptr),
		  NV_ENC_ERR_INVALID_PARAM);
	EXPECT_EQ(init_with(nullptr, [](NV_ENC_CONFIG &c) { c.reserved2[3] = &c; }),
		  NV_ENC_ERR_INVALID_PARAM);
	// The same initialisation without a change succeeds, which shows that the refusals above came
	// from the changed members. It also leaves the session ready for the picture checks that
	// follow.
	ASSERT_EQ(init_with(nullptr, nullptr), NV_ENC_SUCCESS);

	Slot slot = make_slot();
	NV_ENC_MAP_INPUT_RESOURCE map{};
	map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
	map.registeredResource = slot.registration;
	ASSERT_EQ(nv.nvEncMapInputResource(session, &map), NV_ENC_SUCCESS);
	NV_ENC_PIC_PARAMS pic = picture_params(map.mappedResource, slot.buffer);
	pic.completionEvent = slot.event;
	// A member far into the array is set, so checking just the first few would not be enough. From
	// here on the same record is used again with one thing wrong at a time.
	pic.reserved3[100] = 7;
	EXPECT_EQ(nv.nvEncEncodePicture(session, &pic), NV_ENC_ERR_INVALID_PARAM);
	pic.reserved3[100] = 0;
	pic.bufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
	EXPECT_EQ(nv.nvEncEncodePicture(session, &pic), NV_ENC_ERR_INVALID_PARAM)
		<< "a buffer format other than the input's";
	pic.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
	// Success here also shows that the two refused calls left the mapping, the output buffer and
	// the event as they were.
	EXPECT_EQ(nv.nvEncEncodePicture(session, &pic), NV_ENC_SUCCESS);
}

TEST_F(DriverTest, InitialisationChecksTheConfiguration)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	NV_ENC_CREATE_BITSTREAM_BUFFER buf{};
	buf.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
	EXPECT_EQ(nv.nvEncCreateBitstreamBuffer(session, &buf), NV_ENC_ERR_ENCODER_NOT_INITIALIZED);

	// A refused initialisation does not use up the session, so the following attempts can share it
	// and the correct one further down still succeeds.
	EXPECT_EQ(initialize(NV_ENC_PRESET_HQ_GUID, 0, 30), NV_ENC_ERR_INVALID_PARAM)
		<< "frameIntervalP 0";
	EXPECT_EQ(initialize(NV_ENC_PRESET_HQ_GUID, 1, 30, true,
			     [](NV_ENC_CONFIG &c) { c.version = 1; }),
		  NV_ENC_ERR_INVALID_VERSION);
	EXPECT_EQ(initialize(NV_ENC_PRESET_HQ_GUID, 1, 30, true,
			     [](NV_ENC_CONFIG &c) {
				     c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
				     c.rcParams.averageBitRate = 0;
			     }),
		  NV_ENC_ERR_INVALID_PARAM)
		<< "CBR without a bitrate";
	// This one fails earlier than the others: the preset lookup inside the helper refuses the
	// GUID, and nvEncInitializeEncoder is not reached.
	EXPECT_EQ(initialize(NV_ENC_CODEC_H264_GUID, 1, 30), NV_ENC_ERR_INVALID_PARAM)
		<< "not a preset";

	ASSERT_EQ(initialize(NV_ENC_PRESET_HQ_GUID, 1, 30), NV_ENC_SUCCESS);
	// Passes the very parameters that were just accepted, so the repetition is the sole reason for
	// the refusal.
	EXPECT_EQ(nv.nvEncInitializeEncoder(session, &params), NV_ENC_ERR_INVALID_CALL)
		<< "once per session";
}

TEST_F(DriverTest, HeldBackPicturesAreTheBFramesInEncodeOrder)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 3, 12), NV_ENC_SUCCESS);
	const int frames = 24;
	// There is one slot per picture, so no buffer is used twice and the order in which the buffers
	// are filled can be read from their positions.
	std::vector<Slot> slots;
	for (int i = 0; i < frames; i++)
		slots.push_back(make_slot());

	std::vector<NVENCSTATUS> statuses;
	for (int i = 0; i < frames; i++) {
		// Timestamps start at 1000, so an index returned in place of the client's timestamp would
		// be noticed.
		statuses.push_back(
			submit(slots[(size_t)i], moving_picture(320, 240, i), 1000 + (uint64_t)i));
		ASSERT_TRUE(statuses.back() == NV_ENC_SUCCESS ||
			    statuses.back() == NV_ENC_ERR_NEED_MORE_INPUT)
			<< "frame " << i << ": " << statuses.back();
	}
	// A held-back picture does not complete before more input comes.
	EXPECT_EQ(statuses[1], NV_ENC_ERR_NEED_MORE_INPUT);
	// The encoder holds the last pictures until the stream ends.
	Slot end = make_slot();
	ASSERT_EQ(end_stream(end), NV_ENC_SUCCESS);
	EXPECT_TRUE(completion_event_wait(end.event, 30000)) << "the end is signalled";

	// Buffers are read in the order they were submitted but hold pictures in encode order. Buffer
	// 1 was submitted with frame 1 and yet carries pts 1003, because frames 1 and 2 are B-frames
	// that need frame 3 coded first.
	std::vector<Output> outputs((size_t)frames);
	for (int i = 0; i < frames; i++) {
		ASSERT_EQ(fetch(slots[(size_t)i], &outputs[(size_t)i]), NV_ENC_SUCCESS) << i;
		EXPECT_TRUE(completion_event_is_set(slots[(size_t)i].event))
			<< "signalled when complete";
	}

	// The k-th buffer holds the k-th picture in encode order: the i-th
	// submitted picture was held back exactly when it came out as a B.
	std::map<uint64_t, NV_ENC_PIC_TYPE> type_of;
	for (const Output &o : outputs)
		type_of[o.pts] = o.type;
	ASSERT_EQ(type_of.size(), (size_t)frames) << "every pts once";
	for (int i = 0; i < frames; i++) {
		NV_ENC_PIC_TYPE type = type_of[1000 + (uint64_t)i];
		EXPECT_EQ(statuses[(size_t)i] == NV_ENC_ERR_NEED_MORE_INPUT,
			  type == NV_ENC_PIC_TYPE_B)
			<< "frame " << i << " type " << type;
	}
	EXPECT_EQ(type_of[1000], NV_ENC_PIC_TYPE_IDR);
	EXPECT_EQ(type_of[1012], NV_ENC_PIC_TYPE_IDR) << "IDR period 12";
	EXPECT_EQ(outputs[0].pts, 1000u);
	EXPECT_EQ(outputs[1].pts, 1003u) << "the P before the Bs it anchors";
	quarn_nvenc_record r = record();
	EXPECT_EQ(r.held_back, 12u);
	EXPECT_EQ(r.idr_pictures, 2u);

	// The stream decodes to the pictures given, from its own headers.
	HevcDecoder decoder;
	// The decoder gets no extra data, so it has to find the parameter sets in the stream, where
	// repeatSPSPPS puts them.
	ASSERT_TRUE(decoder.open(nullptr, 0));
	for (const Output &o : outputs)
		decoder.decode(o.data.data(), o.data.size(), (int64_t)o.pts, (int64_t)o.pts);
	decoder.flush();
	EXPECT_EQ(decoder.errors(), 0);
	ASSERT_EQ(decoder.frames().size(), (size_t)frames);
	for (const DecodedFrame &f : decoder.frames()) {
		// Frames are matched by timestamp and not by position: pts 1005 is compared with test
		// picture 5. The coding is lossy, so the mean luma difference has a limit instead of
		// having to be zero.
		std::vector<uint8_t> picture = moving_picture(320, 240, (int)(f.pts - 1000));
		EXPECT_LT(mean_abs_diff(f.luma, picture.data(), 320 * 240), 4.0) << f.pts;
	}
}

// Intra pictures between IDR pictures, decided by the driver (as at scene
// cuts) and reported as NV_ENC_PIC_TYPE_I, are coded as the mode says: CRA
// pictures with open GOPs, whose leading B-frames are RASL pictures, or
// trailing pictures with intra slices only, which are no random access
// points. The picture type never tells which.
class IntraCodingTest : public DriverTest,
			public ::testing::WithParamInterface<quarn_nvenc_intra_coding> {
protected:
	void TearDown() override
	{
		// SetUp of the base fixture does not reset this setting, so it has to be undone here, or
		// the tests that follow would meet intra pictures they do not expect.
		quarn_nvenc_set_intra_pictures(-1, QUARN_NVENC_INTRA_CRA);
		DriverTest::TearDown();
	}
};

TEST_P(IntraCodingTest, IntraPicturesAreCodedAsTheModeSays)
{
	const bool cra = GetParam() == QUARN_NVENC_INTRA_CRA;
	// In 48 frames IDR pictures fall at 0 and 24. Multiples of 8 that are no IDR fall at 8, 16, 32
	// and 40, which gives the 2 IDR and 4 intra pictures expected of the record below.
	const int frames = 48, idr_period = 24, intra_period = 8;
	quarn_nvenc_set_intra_pictures(intra_period, GetParam());
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 3, idr_period), NV_ENC_SUCCESS);
	std::vector<Slot> slots;
	// Runs one past the number of frames: the extra slot lends its event to the end of the stream.
	for (int i = 0; i <= frames; i++)
		slots.push_back(make_slot());
	for (int i = 0; i < frames; i++) {
		NVENCSTATUS status =
			submit(slots[(size_t)i], moving_picture(320, 240, i), (uint64_t)i);
		ASSERT_TRUE(status == NV_ENC_SUCCESS || status == NV_ENC_ERR_NEED_MORE_INPUT) << i;
	}
	ASSERT_EQ(end_stream(slots[(size_t)frames]), NV_ENC_SUCCESS);
	std::vector<Output> outputs((size_t)frames);
	for (int i = 0; i < frames; i++)
		ASSERT_EQ(fetch(slots[(size_t)i], &outputs[(size_t)i]), NV_ENC_SUCCESS) << i;

	int rasl = 0;
	std::map<uint64_t, int> nal_type_of;
	for (const Output &o : outputs) {
		int type = quarn::support::first_vcl_type(o.data);
		nal_type_of[o.pts] = type;
		rasl += quarn::support::hevc::is_rasl(type);
		// The IDR test comes first because 24 is also a multiple of 8 and must not count as an
		// intra picture.
		const bool idr = o.pts % idr_period == 0, intra = !idr && o.pts % intra_period == 0;
		EXPECT_EQ(o.type, idr                           ? NV_ENC_PIC_TYPE_IDR
				  : intra                       ? NV_ENC_PIC_TYPE_I
				  : o.type == NV_ENC_PIC_TYPE_B ? NV_ENC_PIC_TYPE_B
								: NV_ENC_PIC_TYPE_P)
			<< "pts " << o.pts;
		EXPECT_EQ(quarn::support::is_intra_only(o.data), idr || intra) << "pts " << o.pts;
		if (idr)
			EXPECT_TRUE(type == quarn::support::hevc::kIdrWRadl ||
				    type == quarn::support::hevc::kIdrNLp)
				<< "pts " << o.pts << " NAL type " << type;
		else if (intra)
			EXPECT_EQ(type, cra ? quarn::support::hevc::kCra : 1 /* TRAIL_R */)
				<< "pts " << o.pts;
		else
			EXPECT_FALSE(quarn::support::hevc::is_irap(type)) << "pts " << o.pts;
	}
	quarn_nvenc_record r = record();
	EXPECT_EQ(r.intra_pictures, 4u);
	EXPECT_EQ(r.idr_pictures, 2u);
	EXPECT_EQ(r.intra_coding, GetParam());
	// B-frames shown before a CRA picture are coded after it and may refer to pictures before it,
	// which makes them RASL. A trailing intra picture has no such leading pictures, so the count
	// must be zero.
	if (cra)
		EXPECT_GT(rasl, 0) << "the B-frames before a CRA picture are its leading pictures";
	else
		EXPECT_EQ(rasl, 0);

	// The whole stream decodes; a CRA picture is a point to start from: from
	// there, without the RASL pictures after it, the rest decodes too.
	HevcDecoder whole;
	ASSERT_TRUE(whole.open(nullptr, 0));
	for (const Output &o : outputs)
		whole.decode(o.data.data(), o.data.size(), (int64_t)o.pts, (int64_t)o.pts);
	whole.flush();
	EXPECT_EQ(whole.errors(), 0);
	EXPECT_EQ(whole.frames().size(), (size_t)frames);
	if (cra) {
		// Picture 8 is the first intra picture after the first IDR. The outputs are in encode
		// order, so the B-frames shown just before it come after it in this list.
		auto start = std::find_if(outputs.begin(), outputs.end(),
					  [](const Output &o) { return o.pts == 8; });
		ASSERT_NE(start, outputs.end());
		// The parameter sets come with the IDR picture, as a player has
		// them from the sequence header.
		HevcDecoder joined;
		std::vector<uint8_t> headers =
			nal_units_of(outputs[0].data.data(), outputs[0].data.size(), {32, 33, 34});
		ASSERT_TRUE(joined.open(headers.data(), headers.size()));
		size_t decoded = 0;
		for (auto it = start; it != outputs.end(); ++it) {
			int type = quarn::support::first_vcl_type(it->data);
			// RASL pictures that lead picture 8 refer to pictures from before the starting point
			// and cannot be decoded. The limit also drops those that lead picture 16, which no
			// other kind of picture refers to. From the IDR at 24 on, RASL pictures are kept and
			// must decode.
			if (quarn::support::hevc::is_rasl(type) && it->pts < 24)
				continue;
			joined.decode(it->data.data(), it->data.size(), (int64_t)it->pts,
				      (int64_t)it->pts);
			decoded++;
		}
		joined.flush();
		EXPECT_EQ(joined.errors(), 0);
		EXPECT_EQ(joined.frames().size(), decoded);
	}
}

INSTANTIATE_TEST_SUITE_P(Modes, IntraCodingTest,
			 ::testing::Values(QUARN_NVENC_INTRA_CRA, QUARN_NVENC_INTRA_TRAIL),
			 [](const auto &param) {
				 // The outer param is gtest's description of the instance and the inner one is the
				 // mode itself. The names must be unique and free of punctuation.
				 return std::string(param.param == QUARN_NVENC_INTRA_CRA ? "cra"
											 : "trail");
			 });

// In asynchronous mode a picture's completion event is the client's word
// that it is ready: a lock before it is answered busy (doNotWait) or refused
// as a client error (blocking), and counted.
TEST_F(DriverTest, AsynchronousLocksBeforeCompletionAreRefused)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 3, 30), NV_ENC_SUCCESS);
	// Enough buffers for libx265 to code both B-frames between anchors.
	Slot a = make_slot(), b = make_slot(), unused = make_slot();
	for (int i = 0; i < 7; i++)
		make_slot();

	NV_ENC_LOCK_BITSTREAM lock{};
	lock.version = NV_ENC_LOCK_BITSTREAM_VER;
	lock.outputBitstream = unused.buffer;
	EXPECT_EQ(nv.nvEncLockBitstream(session, &lock), NV_ENC_ERR_INVALID_CALL)
		<< "nothing was submitted into it";
	// This lock gets the same status as one that comes too early, so the counter is what tells the
	// two apart: a buffer with nothing submitted does not count.
	EXPECT_EQ(record().early_locks, 0u);

	ASSERT_EQ(submit(a, moving_picture(320, 240, 0), 0), NV_ENC_SUCCESS);
	ASSERT_EQ(submit(b, moving_picture(320, 240, 1), 1), NV_ENC_ERR_NEED_MORE_INPUT);
	EXPECT_FALSE(completion_event_is_set(b.event)) << "reset on submission";
	lock.outputBitstream = b.buffer;
	lock.doNotWait = 1;
	EXPECT_EQ(nv.nvEncLockBitstream(session, &lock), NV_ENC_ERR_LOCK_BUSY);
	EXPECT_EQ(record().early_locks, 0u) << "asking without waiting is allowed";
	lock.doNotWait = 0;
	EXPECT_EQ(nv.nvEncLockBitstream(session, &lock), NV_ENC_ERR_INVALID_CALL);
	EXPECT_EQ(record().early_locks, 1u);
	EXPECT_FALSE(completion_event_is_set(b.event)) << "the refusal completes nothing";

	// The end of the stream completes both; then they lock.
	ASSERT_EQ(end_stream(unused), NV_ENC_SUCCESS);
	Output out_a, out_b;
	EXPECT_EQ(fetch(a, &out_a), NV_ENC_SUCCESS);
	EXPECT_EQ(fetch(b, &out_b), NV_ENC_SUCCESS);
	EXPECT_EQ(out_a.type, NV_ENC_PIC_TYPE_IDR);
	EXPECT_EQ(out_b.pts, 1u);
	quarn_nvenc_record r = record();
	// Just two pictures were coded, the first an IDR, so this is not a number of coded B pictures.
	// It is the number of B-frames between anchors that the frame interval of 3 gives.
	EXPECT_EQ(r.coded_bframes, 2u);
	EXPECT_EQ(r.early_locks, 1u);
	EXPECT_EQ(r.restarts, 0u);
}

// In synchronous mode a blocking lock waits for the picture, even one the
// encoder holds with no more input coming: the encoder gives up what it
// holds, and the next picture is an IDR.
TEST_F(DriverTest, SynchronousLockOfAHeldPictureWaitsForIt)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 3, 30, false), NV_ENC_SUCCESS);
	Slot a = make_slot(), b = make_slot();
	for (int i = 0; i < 8; i++)
		make_slot();
	ASSERT_EQ(submit(a, moving_picture(320, 240, 0), 0), NV_ENC_SUCCESS);
	ASSERT_EQ(submit(b, moving_picture(320, 240, 1), 1), NV_ENC_ERR_NEED_MORE_INPUT);
	NV_ENC_LOCK_BITSTREAM lock{};
	lock.version = NV_ENC_LOCK_BITSTREAM_VER;
	lock.outputBitstream = b.buffer;
	lock.doNotWait = 1;
	// Asking without waiting must not force the held picture out. The blocking lock inside the
	// second fetch below does that, and accounts for the one restart recorded.
	EXPECT_EQ(nv.nvEncLockBitstream(session, &lock), NV_ENC_ERR_LOCK_BUSY);

	Output out_a, out_b;
	EXPECT_EQ(fetch(a, &out_a), NV_ENC_SUCCESS);
	EXPECT_EQ(fetch(b, &out_b), NV_ENC_SUCCESS);
	EXPECT_EQ(out_b.pts, 1u);
	EXPECT_EQ(record().restarts, 1u);
	EXPECT_EQ(record().early_locks, 0u);
	// Slot a can be used again because its fetch unmapped the texture. The IDR period is 30, so an
	// IDR at the third picture can only come from the restart.
	ASSERT_EQ(submit(a, moving_picture(320, 240, 2), 2), NV_ENC_SUCCESS);
	ASSERT_EQ(fetch(a, &out_a), NV_ENC_SUCCESS);
	EXPECT_EQ(out_a.type, NV_ENC_PIC_TYPE_IDR);
}

// The driver reads a picture's texture when it encodes the picture, after
// nvEncEncodePicture has returned, as the hardware does: a client must not
// write into a slot's texture before the slot's event says the picture is
// complete.
TEST_F(DriverTest, TheTextureIsReadWhenThePictureIsEncodedNotWhenSubmitted)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 1, 30), NV_ENC_SUCCESS);
	Slot slot = make_slot();
	// Holding the workers keeps the submitted picture from being encoded while the texture is
	// overwritten. Without it the result would depend on which thread was faster.
	quarn_nvenc_hold_workers(true);
	ASSERT_EQ(submit(slot, moving_picture(320, 240, 0), 0), NV_ENC_SUCCESS);
	EXPECT_FALSE(completion_event_is_set(slot.event)) << "not complete yet";
	// Writes to the texture directly and not through submit, which would try to map it a second
	// time. Picture 9 then replaces picture 0 while the submission is still pending.
	gpu.upload(textures[slot.registration], moving_picture(320, 240, 9));
	quarn_nvenc_hold_workers(false);
	EXPECT_TRUE(completion_event_wait(slot.event, 10000));
	Output out;
	ASSERT_EQ(fetch(slot, &out), NV_ENC_SUCCESS);

	HevcDecoder decoder;
	ASSERT_TRUE(decoder.open(nullptr, 0));
	decoder.decode(out.data.data(), out.data.size(), 0, 0);
	decoder.flush();
	ASSERT_EQ(decoder.frames().size(), 1u);
	std::vector<uint8_t> written_later = moving_picture(320, 240, 9);
	EXPECT_LT(mean_abs_diff(decoder.frames()[0].luma, written_later.data(), 320 * 240), 4.0)
		<< "the picture is what the texture held when the driver read it";
}

// Once unregistered, an event is the client's to close: the driver signals
// it no more, even for a picture that was in flight.
TEST_F(DriverTest, AnUnregisteredEventIsSignalledNoMore)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 1, 30), NV_ENC_SUCCESS);
	Slot slot = make_slot(), end = make_slot();
	quarn_nvenc_hold_workers(true);
	ASSERT_EQ(submit(slot, moving_picture(320, 240, 0), 0), NV_ENC_SUCCESS);
	// The end is queued behind the picture, so its event shows that the driver has dealt with the
	// picture too. Without that wait, finding the picture's event unset would prove nothing.
	ASSERT_EQ(end_stream(end), NV_ENC_SUCCESS);
	NV_ENC_EVENT_PARAMS ev{};
	ev.version = NV_ENC_EVENT_PARAMS_VER;
	ev.completionEvent = slot.event;
	ASSERT_EQ(nv.nvEncUnregisterAsyncEvent(session, &ev), NV_ENC_SUCCESS);
	quarn_nvenc_hold_workers(false);
	ASSERT_TRUE(completion_event_wait(end.event, 30000));
	EXPECT_FALSE(completion_event_is_set(slot.event));
	EXPECT_EQ(nv.nvEncUnregisterAsyncEvent(session, &ev), NV_ENC_ERR_EVENT_NOT_REGISTERD);
}

TEST_F(DriverTest, EndOfStreamCompletesEveryPicture)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_HQ_GUID, 2, 30), NV_ENC_SUCCESS);
	std::vector<Slot> slots;
	for (int i = 0; i < 6; i++)
		slots.push_back(make_slot());
	// The status is not checked, because with an interval of 2 some of these pictures are held
	// back and do not answer with success.
	for (int i = 0; i < 5; i++)
		submit(slots[(size_t)i], moving_picture(320, 240, i), (uint64_t)i);

	NV_ENC_PIC_PARAMS eos{};
	eos.version = NV_ENC_PIC_PARAMS_VER;
	eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
	eos.completionEvent = slots[5].event;
	ASSERT_EQ(nv.nvEncEncodePicture(session, &eos), NV_ENC_SUCCESS);
	EXPECT_TRUE(completion_event_wait(slots[5].event, 30000))
		<< "the end of the stream is signalled";
	for (int i = 0; i < 5; i++) {
		// Looked at before the picture is fetched, so it is the end of the stream that completed
		// it: by the time the end is signalled, the pictures before it are done.
		EXPECT_TRUE(completion_event_is_set(slots[(size_t)i].event)) << i;
		Output out;
		EXPECT_EQ(fetch(slots[(size_t)i], &out), NV_ENC_SUCCESS);
	}
	EXPECT_EQ(record().end_of_stream, 1u);
	EXPECT_EQ(record().restarts, 0u) << "no client waited on a held picture";

	Output out;
	// The session stays usable after its stream has ended. The picture would be the sixth in a
	// period of 30, so an IDR here is due to the new stream.
	ASSERT_EQ(submit(slots[0], moving_picture(320, 240, 9), 9), NV_ENC_SUCCESS);
	ASSERT_EQ(end_stream(slots[5]), NV_ENC_SUCCESS);
	ASSERT_EQ(fetch(slots[0], &out), NV_ENC_SUCCESS);
	EXPECT_EQ(out.type, NV_ENC_PIC_TYPE_IDR) << "a new stream begins";
}

TEST_F(DriverTest, ReconfigurationStartsWithAnIdr)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	// With a period of 250 no second IDR is due within these five pictures, so the one after the
	// reconfiguration must come from it. Without B-frames each picture completes on its own, and
	// one slot is enough.
	ASSERT_EQ(initialize(NV_ENC_PRESET_LOW_LATENCY_HP_GUID, 1, 250), NV_ENC_SUCCESS);
	Slot slot = make_slot();
	Output out;
	for (int i = 0; i < 4; i++) {
		ASSERT_EQ(submit(slot, moving_picture(320, 240, i), (uint64_t)i), NV_ENC_SUCCESS);
		ASSERT_EQ(fetch(slot, &out), NV_ENC_SUCCESS);
		EXPECT_EQ(out.type, i ? NV_ENC_PIC_TYPE_P : NV_ENC_PIC_TYPE_IDR);
	}

	NV_ENC_RECONFIGURE_PARAMS re{};
	re.version = NV_ENC_RECONFIGURE_PARAMS_VER;
	re.reInitEncodeParams = params;
	re.resetEncoder = 1;
	re.forceIDR = 1;
	// The record above was copied before this change, but its encodeConfig still points to this
	// configuration, so the new bitrate reaches the driver.
	config.rcParams.averageBitRate = 300000;
	config.rcParams.maxBitRate = 300000;
	ASSERT_EQ(nv.nvEncReconfigureEncoder(session, &re), NV_ENC_SUCCESS);
	re.reInitEncodeParams.encodeWidth = 640;
	EXPECT_EQ(nv.nvEncReconfigureEncoder(session, &re), NV_ENC_ERR_INVALID_PARAM)
		<< "the picture size stays";

	ASSERT_EQ(submit(slot, moving_picture(320, 240, 4), 4), NV_ENC_SUCCESS);
	ASSERT_EQ(fetch(slot, &out), NV_ENC_SUCCESS);
	EXPECT_EQ(out.type, NV_ENC_PIC_TYPE_IDR);
	quarn_nvenc_record r = record();
	// Two calls were made and one is counted, so a refused reconfiguration leaves no trace in the
	// record.
	EXPECT_EQ(r.reconfigurations, 1u);
	EXPECT_EQ(r.last_reconfigure_config.rcParams.averageBitRate, 300000u);
}

TEST_F(DriverTest, MisusedResourcesAreRefused)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 1, 30), NV_ENC_SUCCESS);
	Slot slot = make_slot();

	NV_ENC_REGISTER_RESOURCE res{};
	res.version = NV_ENC_REGISTER_RESOURCE_VER;
	res.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
	res.resourceToRegister = gpu.make_texture();
	res.width = 640;
	res.height = 240;
	res.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
	EXPECT_EQ(nv.nvEncRegisterResource(session, &res), NV_ENC_ERR_INVALID_PARAM)
		<< "size other than the texture's";

	NV_ENC_MAP_INPUT_RESOURCE map{};
	map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
	map.registeredResource = slot.registration;
	ASSERT_EQ(nv.nvEncMapInputResource(session, &map), NV_ENC_SUCCESS);
	// Kept in a variable of its own, because the map record is passed to the driver again for the
	// call that must fail.
	NV_ENC_INPUT_PTR mapped = map.mappedResource;
	EXPECT_EQ(nv.nvEncMapInputResource(session, &map), NV_ENC_ERR_MAP_FAILED);
	EXPECT_EQ(nv.nvEncUnregisterResource(session, slot.registration), NV_ENC_ERR_INVALID_CALL)
		<< "still mapped";

	NV_ENC_PIC_PARAMS pic = picture_params(mapped, slot.buffer);
	EXPECT_EQ(nv.nvEncEncodePicture(session, &pic), NV_ENC_ERR_INVALID_EVENT)
		<< "asynchronous sessions need completion events";
	// A valid event that the session was not told about gets a different status from a missing
	// one. It is not in the fixture's list, so it has to be closed here.
	void *stranger = completion_event_create(true);
	pic.completionEvent = stranger;
	EXPECT_EQ(nv.nvEncEncodePicture(session, &pic), NV_ENC_ERR_EVENT_NOT_REGISTERD);
	completion_event_close(stranger);
	pic.completionEvent = slot.event;
	pic.inputWidth = 640;
	EXPECT_EQ(nv.nvEncEncodePicture(session, &pic), NV_ENC_ERR_INVALID_PARAM);

	EXPECT_EQ(nv.nvEncUnmapInputResource(session, mapped), NV_ENC_SUCCESS);
	// Everything else in the record is correct again, so the missing mapping is what the driver
	// has to report.
	pic.inputWidth = 320;
	EXPECT_EQ(nv.nvEncEncodePicture(session, &pic), NV_ENC_ERR_RESOURCE_NOT_MAPPED);
	EXPECT_EQ(nv.nvEncUnmapInputResource(session, mapped), NV_ENC_ERR_RESOURCE_NOT_MAPPED);
	// Accepted now that the texture is unmapped, although it was refused before: resources must be
	// released in the reverse order of their creation.
	EXPECT_EQ(nv.nvEncUnregisterResource(session, slot.registration), NV_ENC_SUCCESS);
	EXPECT_EQ(nv.nvEncUnregisterResource(session, slot.registration),
		  NV_ENC_ERR_RESOURCE_NOT_REGISTERED);

	NV_ENC_EVENT_PARAMS ev{};
	ev.version = NV_ENC_EVENT_PARAMS_VER;
	ev.completionEvent = slot.event;
	EXPECT_EQ(nv.nvEncUnregisterAsyncEvent(session, &ev), NV_ENC_SUCCESS);
	EXPECT_EQ(nv.nvEncUnregisterAsyncEvent(session, &ev), NV_ENC_ERR_EVENT_NOT_REGISTERD);
}

TEST_F(DriverTest, LosslessPresetReproducesThePictures)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_LOSSLESS_HP_GUID, 1, 30, false), NV_ENC_SUCCESS);
	Slot slot = make_slot();
	HevcDecoder decoder;
	ASSERT_TRUE(decoder.open(nullptr, 0));
	for (int i = 0; i < 3; i++) {
		Output out;
		// Noise has little that can be predicted, so an encoder that drops detail would show it.
		// That is why the comparison below asks for a difference of exactly zero, where other
		// tests allow some.
		ASSERT_EQ(submit(slot, noise_picture(320, 240, i), (uint64_t)i), NV_ENC_SUCCESS);
		ASSERT_EQ(fetch(slot, &out), NV_ENC_SUCCESS);
		decoder.decode(out.data.data(), out.data.size(), (int64_t)i, (int64_t)i);
	}
	decoder.flush();
	ASSERT_EQ(decoder.frames().size(), 3u);
	for (const DecodedFrame &f : decoder.frames()) {
		std::vector<uint8_t> picture = noise_picture(320, 240, (int)f.pts);
		EXPECT_EQ(mean_abs_diff(f.luma, picture.data(), 320 * 240), 0.0)
			<< "frame " << f.pts;
	}
}

TEST_F(DriverTest, DestroyingWithPicturesInFlightReportsWhatWasLeft)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 3, 30), NV_ENC_SUCCESS);
	Slot a = make_slot(), b = make_slot();
	submit(a, moving_picture(320, 240, 0), 0);
	submit(b, moving_picture(320, 240, 1), 1);
	ASSERT_EQ(nv.nvEncDestroyEncoder(session), NV_ENC_SUCCESS);
	// Cleared so that TearDown does not destroy the session a second time. The events stay in the
	// fixture's list and are closed there.
	session = nullptr;
	quarn_nvenc_record r = record();
	EXPECT_FALSE(r.open);
	// The two slots each left one buffer, one registration, one mapping and one event, as neither
	// was fetched or released. The driver reports such leftovers in the record and still answers
	// the destruction with success.
	EXPECT_EQ(r.buffers, 2u);
	EXPECT_EQ(r.registrations, 2u);
	EXPECT_EQ(r.mapped, 2u);
	EXPECT_EQ(r.events, 2u);
	EXPECT_TRUE(completion_event_is_set(b.event)) << "nobody is left waiting on it";
}

} // namespace
