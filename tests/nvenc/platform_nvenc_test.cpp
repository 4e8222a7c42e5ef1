// The software NVENC driver, used straight through its API as a client
// would: entry points, sessions, the picture type decision, asynchronous
// completion, blocking locks, end of stream, reconfiguration and the checks
// on what a client passes.
#include "nvenc_test_support.h"

#include "completion_event.h"
#include "quarn_dxgi_control.h"
#include "quarn_nvenc_control.h"

#include <gtest/gtest.h>

#include <map>

using namespace nvenc_test;

namespace {

// The driver checks the version word before it fills the table, so it is set first. A failure is
// reported but the list is still returned.
NV_ENCODE_API_FUNCTION_LIST functions()
{
	NV_ENCODE_API_FUNCTION_LIST nv{};
	nv.version = NV_ENCODE_API_FUNCTION_LIST_VER;
	EXPECT_EQ(NvEncodeAPICreateInstance(&nv), NV_ENC_SUCCESS);
	return nv;
}

TEST(NvencDriverTest, FunctionListNeedsItsVersion)
{
	NV_ENCODE_API_FUNCTION_LIST nv{};
	// A version word with another structure number; the refusal must leave the table empty.
	nv.version = NVENCAPI_STRUCT_VERSION(1);
	EXPECT_EQ(NvEncodeAPICreateInstance(&nv), NV_ENC_ERR_INVALID_VERSION);
	EXPECT_EQ(nv.nvEncOpenEncodeSessionEx, nullptr);
	EXPECT_EQ(NvEncodeAPICreateInstance(nullptr), NV_ENC_ERR_INVALID_PTR);

	nv = functions();
	// Reads the entries as an array of pointers from the first one to the end of the structure, so
	// an entry left out is found without naming each one. This relies on everything from that
	// member on being a pointer.
	void *const *entries = reinterpret_cast<void *const *>(&nv.nvEncOpenEncodeSessionEx);
	size_t count =
		(sizeof(nv) - offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncOpenEncodeSessionEx)) /
		sizeof(void *);
	for (size_t i = 0; i < count; i++)
		EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

TEST(NvencDriverTest, DriverVersionIsConfigurable)
{
	uint32_t version = 0;
	ASSERT_EQ(NvEncodeAPIGetMaxSupportedVersion(&version), NV_ENC_SUCCESS);
	EXPECT_EQ(version, 0x81u);
	// The variable is read at each query, so it takes effect without loading the driver again. The
	// number holds the major version in the upper digit and the minor in the lower: 0x80 is 8.0.
	setenv("QUARN_NVENC_DRIVER_VERSION", "0x80", 1);
	NvEncodeAPIGetMaxSupportedVersion(&version);
	EXPECT_EQ(version, 0x80u);
	quarn_nvenc_set_driver_version(0x92);
	NvEncodeAPIGetMaxSupportedVersion(&version);
	EXPECT_EQ(version, 0x92u) << "the control call wins over the environment";
	// Both overrides belong to the process and are withdrawn so that later tests see the default.
	quarn_nvenc_set_driver_version(0);
	unsetenv("QUARN_NVENC_DRIVER_VERSION");
	EXPECT_EQ(NvEncodeAPIGetMaxSupportedVersion(nullptr), NV_ENC_ERR_INVALID_PTR);
}

// Valid parameters for a session on the given device. Tests change one field to provoke one
// particular refusal.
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
	// Time stamp, completion event and flags stay zero for the caller to set. An asynchronous
	// session refuses the picture until the event is filled in.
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

// A GPU, a function table and at most one session for each test. The order is open_session,
// initialize, make_slot, then submit and fetch for each picture. A test that destroys the session
// itself has to null the pointer, or TearDown destroys it again.
class DriverTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The driver's controls outlive a test, so they are put back before anything is opened.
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
		// A test that stopped early may have left the workers held; they have to run again before
		// the session is ended.
		quarn_nvenc_hold_workers(false);
		// The session goes first: the driver may signal the events until
		// they are unregistered or the session has ended.
		if (session)
			nv.nvEncDestroyEncoder(session);
		for (void *event : events)
			completion_event_close(event);
	}

	NVENCSTATUS open_session()
	{
		NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p = session_params(gpu.device());
		return nv.nvEncOpenEncodeSessionEx(&p, &session);
	}

	// The preset's configuration with the given changes, initialised.
	NVENCSTATUS initialize(const GUID &preset, int frame_interval_p, uint32_t idr_period,
			       bool async = true, void (*change)(NV_ENC_CONFIG &) = nullptr)
	{
		// The outer structure and the configuration inside it carry separate version words, and
		// both are set before the call.
		NV_ENC_PRESET_CONFIG preset_config{};
		preset_config.version = NV_ENC_PRESET_CONFIG_VER;
		preset_config.presetCfg.version = NV_ENC_CONFIG_VER;
		NVENCSTATUS s = nv.nvEncGetEncodePresetConfig(session, NV_ENC_CODEC_HEVC_GUID,
							      preset, &preset_config);
		if (s != NV_ENC_SUCCESS)
			return s;
		// Copied into a member because params keeps a pointer to it, which is used again when
		// reconfiguring.
		config = preset_config.presetCfg;
		// An interval of 1 means no B-frames, and 3 allows two between anchors. GOP length and IDR
		// period are kept equal, so each group starts with an IDR.
		config.frameIntervalP = frame_interval_p;
		config.gopLength = idr_period;
		config.encodeCodecConfig.hevcConfig.idrPeriod = idr_period;
		// Parameter sets are repeated in the stream, which lets the tests open a decoder without
		// extra data.
		config.encodeCodecConfig.hevcConfig.repeatSPSPPS = 1;
		// Applied last, so a test can override or spoil anything set above.
		if (change)
			change(config);
		params = NV_ENC_INITIALIZE_PARAMS{};
		params.version = NV_ENC_INITIALIZE_PARAMS_VER;
		params.encodeGUID = NV_ENC_CODEC_HEVC_GUID;
		params.presetGUID = preset;
		params.encodeWidth = params.darWidth = 320;
		params.encodeHeight = params.darHeight = 240;
		params.frameRateNum = 30;
		params.frameRateDen = 1;
		params.enableEncodeAsync = async;
		// The driver decides the picture types, which is why submit can be told that more input is
		// needed.
		params.enablePTD = 1;
		params.encodeConfig = &config;
		return nv.nvEncInitializeEncoder(session, &params);
	}

	// What one picture in flight needs: an output buffer, its completion event, and a registered
	// input texture. mapped is set from submit until fetch.
	struct Slot {
		NV_ENC_OUTPUT_PTR buffer = nullptr;
		void *event = nullptr;
		NV_ENC_REGISTERED_PTR registration = nullptr;
		NV_ENC_INPUT_PTR mapped = nullptr;
	};

	// Needs an initialised encoder, since buffers are refused before that. The test need not free
	// anything: TearDown closes the event, and the GPU releases the texture.
	Slot make_slot()
	{
		Slot slot;
		NV_ENC_CREATE_BITSTREAM_BUFFER buf{};
		buf.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
		EXPECT_EQ(nv.nvEncCreateBitstreamBuffer(session, &buf), NV_ENC_SUCCESS);
		slot.buffer = buf.bitstreamBuffer;
		slot.event = completion_event_create(true);
		events.push_back(slot.event);
		NV_ENC_EVENT_PARAMS ev{};
		ev.version = NV_ENC_EVENT_PARAMS_VER;
		ev.completionEvent = slot.event;
		EXPECT_EQ(nv.nvEncRegisterAsyncEvent(session, &ev), NV_ENC_SUCCESS);
		NV_ENC_REGISTER_RESOURCE res{};
		res.version = NV_ENC_REGISTER_RESOURCE_VER;
		res.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
		res.resourceToRegister = gpu.make_texture();
		res.width = 320;
		res.height = 240;
		res.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
		EXPECT_EQ(nv.nvEncRegisterResource(session, &res), NV_ENC_SUCCESS);
		slot.registration = res.registeredResource;
		// Lets submit find the texture to write from the registration alone.
		textures[slot.registration] =
			static_cast<ID3D11Texture2D *>(res.resourceToRegister);
		return slot;
	}

	// Submits the end of the stream, signalled on the slot's event.
	NVENCSTATUS end_stream(Slot &slot)
	{
		// The end carries neither input nor output buffer, just the flag and the event to signal.
		NV_ENC_PIC_PARAMS eos{};
		eos.version = NV_ENC_PIC_PARAMS_VER;
		eos.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
		eos.completionEvent = slot.event;
		return nv.nvEncEncodePicture(session, &eos);
	}

	NVENCSTATUS submit(Slot &slot, const std::vector<uint8_t> &picture, uint64_t pts,
			   uint32_t flags = 0)
	{
		// Writes the texture at once, so the slot's previous picture must have been fetched; its
		// registration could not be mapped a second time either. NV_ENC_ERR_NEED_MORE_INPUT from
		// here means that the picture was accepted and held back.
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

	// A picture taken out of a slot. With B-frames its pts can differ from the one submitted into
	// that slot, because buffers are filled in encode order.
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
		// A synchronous session skips the wait, and the lock below does the blocking.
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
		// Copied before the unlock, since the pointer holds good just while the buffer is locked.
		out->data.assign(bytes, bytes + lock.bitstreamSizeInBytes);
		out->pts = lock.outputTimeStamp;
		out->type = lock.pictureType;
		s = nv.nvEncUnlockBitstream(session, slot.buffer);
		// The input is unmapped once the output is out, which frees the slot for another submit.
		// Clearing mapped keeps a repeated fetch from unmapping twice.
		if (s == NV_ENC_SUCCESS && slot.mapped) {
			s = nv.nvEncUnmapInputResource(session, slot.mapped);
			slot.mapped = nullptr;
		}
		return s;
	}

	// The newest record, which is that of the test's own session. At least one session must have
	// been opened, or the index would wrap below zero.
	quarn_nvenc_record record()
	{
		quarn_nvenc_record r{};
		quarn_nvenc_get_record(quarn_nvenc_record_count() - 1, &r);
		return r;
	}

	HostGpu gpu;
	NV_ENCODE_API_FUNCTION_LIST nv{};
	void *session = nullptr;
	NV_ENC_CONFIG config{};
	NV_ENC_INITIALIZE_PARAMS params{};
	std::vector<void *> events;
	std::map<void *, ID3D11Texture2D *> textures;
};

TEST_F(DriverTest, SessionsAreOpenedOnlyOnADirect3D11Device)
{
	// Each case spoils one field of valid parameters and names the status that field must give.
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
		{"api version",
		 [](NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS &p) { p.apiVersion = 9 | (0u << 24); },
		 NV_ENC_ERR_INVALID_VERSION},
		{"device type",
		 [](NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS &p) {
			 // The device itself is still the Direct3D 11 one, so the type alone causes the
			 // refusal.
			 p.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
		 },
		 NV_ENC_ERR_UNSUPPORTED_DEVICE},
		{"no device", [](NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS &p) { p.device = nullptr; },
		 NV_ENC_ERR_INVALID_PTR},
	};
	for (const Case &c : cases) {
		NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p = session_params(gpu.device());
		c.change(p);
		void *s = nullptr;
		EXPECT_EQ(nv.nvEncOpenEncodeSessionEx(&p, &s), c.status) << c.what;
		EXPECT_EQ(s, nullptr) << c.what;
	}

	// An object that is no Direct3D 11 device.
	IDXGIFactory1 *factory = nullptr;
	CreateDXGIFactory1(&IID_IDXGIFactory1, (void **)&factory);
	// A live object of the wrong kind gets its own status, unlike the null device above.
	NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS p = session_params(factory);
	void *s = nullptr;
	EXPECT_EQ(nv.nvEncOpenEncodeSessionEx(&p, &s), NV_ENC_ERR_INVALID_DEVICE);
	factory->lpVtbl->Release(factory);

	quarn_nvenc_set_driver_version(0x80);
	EXPECT_EQ(open_session(), NV_ENC_ERR_INVALID_VERSION)
		<< "a driver older than the API asked for";
	quarn_nvenc_set_driver_version(0);
	// The refused attempt leaves nothing behind that would stop a later one with the same
	// parameters.
	EXPECT_EQ(open_session(), NV_ENC_SUCCESS);
}

TEST_F(DriverTest, CapabilitiesAreConfigurable)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	// Takes a plain int so that numbers outside the enumeration can be asked for too.
	auto query = [&](int cap, int *value) {
		NV_ENC_CAPS_PARAM p{};
		p.version = NV_ENC_CAPS_PARAM_VER;
		p.capsToQuery = (NV_ENC_CAPS)cap;
		return nv.nvEncGetEncodeCaps(session, NV_ENC_CODEC_HEVC_GUID, &p, value);
	};
	int value = -1;
	for (int cap : {20, 37, 38}) {
		ASSERT_EQ(query(cap, &value), NV_ENC_SUCCESS);
		EXPECT_EQ(value, 1) << "capability " << cap;
	}
	// An unknown capability is no error: the call succeeds and overwrites the earlier 1 with 0.
	EXPECT_EQ(query(99, &value), NV_ENC_SUCCESS);
	EXPECT_EQ(value, 0);
	quarn_nvenc_set_cap(37, 0);
	query(37, &value);
	EXPECT_EQ(value, 0);
	// One variable sets several capabilities, and it reaches a session that is already open.
	setenv("QUARN_NVENC_CAPS", "20=0,38=5", 1);
	query(20, &value);
	EXPECT_EQ(value, 0);
	query(38, &value);
	EXPECT_EQ(value, 5);
	// SetUp resets values set by the control call, such as that of 37, but the variable has to be
	// removed here.
	unsetenv("QUARN_NVENC_CAPS");

	NV_ENC_CAPS_PARAM p{};
	p.version = NV_ENC_CAPS_PARAM_VER;
	p.capsToQuery = NV_ENC_CAPS_SUPPORT_LOOKAHEAD;
	// The query is valid but for the codec, so the codec must be what is refused.
	EXPECT_EQ(nv.nvEncGetEncodeCaps(session, NV_ENC_CODEC_H264_GUID, &p, &value),
		  NV_ENC_ERR_INVALID_PARAM)
		<< "this driver encodes HEVC only";
}

TEST_F(DriverTest, InitialisationChecksTheConfiguration)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	NV_ENC_CREATE_BITSTREAM_BUFFER buf{};
	buf.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
	// Output buffers belong to an initialised encoder; an open session is not enough.
	EXPECT_EQ(nv.nvEncCreateBitstreamBuffer(session, &buf), NV_ENC_ERR_ENCODER_NOT_INITIALIZED);

	EXPECT_EQ(initialize(NV_ENC_PRESET_HQ_GUID, 0, 30), NV_ENC_ERR_INVALID_PARAM)
		<< "frameIntervalP 0";
	EXPECT_EQ(initialize(NV_ENC_PRESET_HQ_GUID, 1, 30, true,
			     [](NV_ENC_CONFIG &c) { c.version = 1; }),
		  NV_ENC_ERR_INVALID_VERSION);
	EXPECT_EQ(initialize(NV_ENC_PRESET_HQ_GUID, 1, 30, true,
			     [](NV_ENC_CONFIG &c) {
				     // Constant bitrate has no meaning without a target, so zero is refused and
				     // not replaced by a default.
				     c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
				     c.rcParams.averageBitRate = 0;
			     }),
		  NV_ENC_ERR_INVALID_PARAM)
		<< "CBR without a bitrate";
	EXPECT_EQ(initialize(NV_ENC_CODEC_H264_GUID, 1, 30), NV_ENC_ERR_INVALID_PARAM)
		<< "not a preset";

	// The same session still initialises after four refusals, so a failed attempt must not count
	// as the one allowed.
	ASSERT_EQ(initialize(NV_ENC_PRESET_HQ_GUID, 1, 30), NV_ENC_SUCCESS);
	EXPECT_EQ(nv.nvEncInitializeEncoder(session, &params), NV_ENC_ERR_INVALID_CALL)
		<< "once per session";
}

TEST_F(DriverTest, HeldBackPicturesAreTheBFramesInEncodeOrder)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	// Interval 3 with an IDR period of 12 over 24 frames covers two whole periods, with IDRs at
	// frames 0 and 12.
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 3, 12), NV_ENC_SUCCESS);
	const int frames = 24;
	// One slot for each frame, because nothing is fetched before the end of the stream.
	std::vector<Slot> slots;
	for (int i = 0; i < frames; i++)
		slots.push_back(make_slot());

	// Kept for later: whether a held-back status was right shows once the picture types are known.
	std::vector<NVENCSTATUS> statuses;
	for (int i = 0; i < frames; i++) {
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
	// No more input comes, so the end makes the encoder finish the pictures it still holds.
	ASSERT_EQ(end_stream(end), NV_ENC_SUCCESS);
	EXPECT_TRUE(completion_event_wait(end.event, 30000)) << "the end is signalled";

	std::vector<Output> outputs((size_t)frames);
	for (int i = 0; i < frames; i++) {
		ASSERT_EQ(fetch(slots[(size_t)i], &outputs[(size_t)i]), NV_ENC_SUCCESS) << i;
		EXPECT_TRUE(completion_event_is_set(slots[(size_t)i].event))
			<< "signalled when complete";
	}

	// The k-th buffer holds the k-th picture in encode order: the i-th
	// submitted picture was held back exactly when it came out as a B.
	std::map<uint64_t, NV_ENC_PIC_TYPE> type_of;
	// Outputs come in encode order, so types are looked up by time stamp to match them with the
	// submissions.
	for (const Output &o : outputs)
		type_of[o.pts] = o.type;
	// A lost or repeated time stamp would make the map smaller than the number of frames.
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
	// The second buffer was submitted with frame 1 but holds frame 3, which has to be coded first
	// because frames 1 and 2 refer to it.
	EXPECT_EQ(outputs[1].pts, 1003u) << "the P before the Bs it anchors";
	quarn_nvenc_record r = record();
	// Twelve fits two periods in which frames 1, 2, 4, 5, 7 and 8 are Bs. Frames 10 and 11 have no
	// later anchor before the next IDR.
	EXPECT_EQ(r.held_back, 12u);
	EXPECT_EQ(r.idr_pictures, 2u);

	// The stream decodes to the pictures given, from its own headers.
	HevcDecoder decoder;
	// Opens without extra data, which works because initialize asks for repeated parameter sets.
	ASSERT_TRUE(decoder.open(nullptr, 0));
	for (const Output &o : outputs)
		decoder.decode(o.data.data(), o.data.size(), (int64_t)o.pts, (int64_t)o.pts);
	decoder.flush();
	EXPECT_EQ(decoder.errors(), 0);
	ASSERT_EQ(decoder.frames().size(), (size_t)frames);
	for (const DecodedFrame &f : decoder.frames()) {
		// Time stamps start at 1000, so 1003 stands for picture 3. The limit of 4 luma levels on
		// average leaves room for lossy coding.
		std::vector<uint8_t> picture = moving_picture(320, 240, (int)(f.pts - 1000));
		EXPECT_LT(mean_abs_diff(f.luma, picture.data(), 320 * 240), 4.0) << f.pts;
	}
}

// In asynchronous mode a picture's completion event is the client's word
// that it is ready: a lock before it is answered busy (doNotWait) or refused
// as a client error (blocking), and counted.
TEST_F(DriverTest, AsynchronousLocksBeforeCompletionAreRefused)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 3, 30), NV_ENC_SUCCESS);
	// Enough buffers for libx265 to code both B-frames between anchors.
	Slot a = make_slot(), b = make_slot(), unused = make_slot();
	// Makes ten slots with the three above; these seven exist just for their buffers.
	for (int i = 0; i < 7; i++)
		make_slot();

	NV_ENC_LOCK_BITSTREAM lock{};
	lock.version = NV_ENC_LOCK_BITSTREAM_VER;
	lock.outputBitstream = unused.buffer;
	// An empty buffer is an invalid call as well, but not an early lock, so the count stays at
	// zero.
	EXPECT_EQ(nv.nvEncLockBitstream(session, &lock), NV_ENC_ERR_INVALID_CALL)
		<< "nothing was submitted into it";
	EXPECT_EQ(record().early_locks, 0u);

	ASSERT_EQ(submit(a, moving_picture(320, 240, 0), 0), NV_ENC_SUCCESS);
	// Frame 1 may become a B and waits for a later anchor, so it stays incomplete for the checks
	// that follow.
	ASSERT_EQ(submit(b, moving_picture(320, 240, 1), 1), NV_ENC_ERR_NEED_MORE_INPUT);
	EXPECT_FALSE(completion_event_is_set(b.event)) << "reset on submission";
	lock.outputBitstream = b.buffer;
	lock.doNotWait = 1;
	EXPECT_EQ(nv.nvEncLockBitstream(session, &lock), NV_ENC_ERR_LOCK_BUSY);
	EXPECT_EQ(record().early_locks, 0u) << "asking without waiting is allowed";
	lock.doNotWait = 0;
	// The same lock, now blocking: it is refused at once, since in this mode waiting is done on
	// the event.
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
	// This cannot be a tally of Bs, as two pictures went in and the first is an IDR. It matches
	// the two that interval 3 allows between anchors.
	EXPECT_EQ(r.coded_bframes, 2u);
	EXPECT_EQ(r.early_locks, 1u);
	// The refused lock did not make the encoder give up its held picture; the end of the stream
	// released it.
	EXPECT_EQ(r.restarts, 0u);
}

// In synchronous mode a blocking lock waits for the picture, even one the
// encoder holds with no more input coming: the encoder gives up what it
// holds, and the next picture is an IDR.
TEST_F(DriverTest, SynchronousLockOfAHeldPictureWaitsForIt)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	// Passing false makes the session synchronous, so fetch goes straight to the blocking lock.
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
	EXPECT_EQ(nv.nvEncLockBitstream(session, &lock), NV_ENC_ERR_LOCK_BUSY);

	Output out_a, out_b;
	EXPECT_EQ(fetch(a, &out_a), NV_ENC_SUCCESS);
	// No input follows and no end was sent, so this lock has to force the held picture out, which
	// counts as one restart.
	EXPECT_EQ(fetch(b, &out_b), NV_ENC_SUCCESS);
	EXPECT_EQ(out_b.pts, 1u);
	EXPECT_EQ(record().restarts, 1u);
	EXPECT_EQ(record().early_locks, 0u);
	// Slot a can be used again because fetch unmapped it. Frame 2 is far inside the IDR period of
	// 30, so an IDR here comes from the restart.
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
	// With interval 1 no picture waits for later input, so the held workers are the one cause of
	// delay.
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 1, 30), NV_ENC_SUCCESS);
	Slot slot = make_slot();
	// Held before the submission, or a worker might read the texture before it is overwritten.
	quarn_nvenc_hold_workers(true);
	ASSERT_EQ(submit(slot, moving_picture(320, 240, 0), 0), NV_ENC_SUCCESS);
	EXPECT_FALSE(completion_event_is_set(slot.event)) << "not complete yet";
	// Replaces picture 0 with picture 9 while the submission is still pending.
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
	// Compared with picture 9. Had the driver copied the texture on submission, picture 0 would
	// come out.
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
	// Keeps the picture unfinished until its event has been unregistered, so the order does not
	// depend on timing.
	quarn_nvenc_hold_workers(true);
	ASSERT_EQ(submit(slot, moving_picture(320, 240, 0), 0), NV_ENC_SUCCESS);
	ASSERT_EQ(end_stream(end), NV_ENC_SUCCESS);
	NV_ENC_EVENT_PARAMS ev{};
	ev.version = NV_ENC_EVENT_PARAMS_VER;
	ev.completionEvent = slot.event;
	ASSERT_EQ(nv.nvEncUnregisterAsyncEvent(session, &ev), NV_ENC_SUCCESS);
	quarn_nvenc_hold_workers(false);
	// The end is signalled after the picture before it is done, so from here on a signal on the
	// slot's event would have happened already.
	ASSERT_TRUE(completion_event_wait(end.event, 30000));
	EXPECT_FALSE(completion_event_is_set(slot.event));
	EXPECT_EQ(nv.nvEncUnregisterAsyncEvent(session, &ev), NV_ENC_ERR_EVENT_NOT_REGISTERD);
}

TEST_F(DriverTest, EndOfStreamCompletesEveryPicture)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	// Interval 2 allows one B between anchors, so some pictures are still held when the end comes.
	ASSERT_EQ(initialize(NV_ENC_PRESET_HQ_GUID, 2, 30), NV_ENC_SUCCESS);
	std::vector<Slot> slots;
	// Five slots take pictures; the sixth lends its event to the end of the stream.
	for (int i = 0; i < 6; i++)
		slots.push_back(make_slot());
	// Statuses are not checked here because held-back pictures are expected.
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
		// Checked without waiting: by the time the end is signalled, the pictures before it must
		// be complete.
		EXPECT_TRUE(completion_event_is_set(slots[(size_t)i].event)) << i;
		Output out;
		EXPECT_EQ(fetch(slots[(size_t)i], &out), NV_ENC_SUCCESS);
	}
	EXPECT_EQ(record().end_of_stream, 1u);
	EXPECT_EQ(record().restarts, 0u) << "no client waited on a held picture";

	Output out;
	// The session stays usable after an end, and slot 0 is free because its picture was fetched. A
	// second end makes sure that this picture completes too.
	ASSERT_EQ(submit(slots[0], moving_picture(320, 240, 9), 9), NV_ENC_SUCCESS);
	ASSERT_EQ(end_stream(slots[5]), NV_ENC_SUCCESS);
	ASSERT_EQ(fetch(slots[0], &out), NV_ENC_SUCCESS);
	EXPECT_EQ(out.type, NV_ENC_PIC_TYPE_IDR) << "a new stream begins";
}

TEST_F(DriverTest, ReconfigurationStartsWithAnIdr)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	// The IDR period of 250 lies far beyond the five pictures used, so an IDR at picture 4 can
	// come from the reconfiguration alone.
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
	// Copies the structure but not the configuration behind it: encodeConfig still points to the
	// fixture's member, so the bitrates written below reach the driver.
	re.reInitEncodeParams = params;
	re.resetEncoder = 1;
	re.forceIDR = 1;
	config.rcParams.averageBitRate = 300000;
	config.rcParams.maxBitRate = 300000;
	ASSERT_EQ(nv.nvEncReconfigureEncoder(session, &re), NV_ENC_SUCCESS);
	// Changed after the successful call, so just the width differs. The refusal is not counted,
	// which leaves one reconfiguration below.
	re.reInitEncodeParams.encodeWidth = 640;
	EXPECT_EQ(nv.nvEncReconfigureEncoder(session, &re), NV_ENC_ERR_INVALID_PARAM)
		<< "the picture size stays";

	ASSERT_EQ(submit(slot, moving_picture(320, 240, 4), 4), NV_ENC_SUCCESS);
	ASSERT_EQ(fetch(slot, &out), NV_ENC_SUCCESS);
	EXPECT_EQ(out.type, NV_ENC_PIC_TYPE_IDR);
	quarn_nvenc_record r = record();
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
	// The texture is 320 wide, so a registration for 640 contradicts it.
	res.width = 640;
	res.height = 240;
	res.bufferFormat = NV_ENC_BUFFER_FORMAT_NV12;
	EXPECT_EQ(nv.nvEncRegisterResource(session, &res), NV_ENC_ERR_INVALID_PARAM)
		<< "size other than the texture's";

	NV_ENC_MAP_INPUT_RESOURCE map{};
	map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
	map.registeredResource = slot.registration;
	ASSERT_EQ(nv.nvEncMapInputResource(session, &map), NV_ENC_SUCCESS);
	// Saved before map is passed to the driver again for the call that must fail.
	NV_ENC_INPUT_PTR mapped = map.mappedResource;
	EXPECT_EQ(nv.nvEncMapInputResource(session, &map), NV_ENC_ERR_MAP_FAILED);
	EXPECT_EQ(nv.nvEncUnregisterResource(session, slot.registration), NV_ENC_ERR_INVALID_CALL)
		<< "still mapped";

	NV_ENC_PIC_PARAMS pic = picture_params(mapped, slot.buffer);
	// The event is still null here. The calls below mend one field and spoil another, so each
	// status has a single cause.
	EXPECT_EQ(nv.nvEncEncodePicture(session, &pic), NV_ENC_ERR_INVALID_EVENT)
		<< "asynchronous sessions need completion events";
	// A real event that the session has not been told about. It is closed here because TearDown
	// knows nothing of it.
	void *stranger = completion_event_create(true);
	pic.completionEvent = stranger;
	EXPECT_EQ(nv.nvEncEncodePicture(session, &pic), NV_ENC_ERR_EVENT_NOT_REGISTERD);
	completion_event_close(stranger);
	pic.completionEvent = slot.event;
	pic.inputWidth = 640;
	EXPECT_EQ(nv.nvEncEncodePicture(session, &pic), NV_ENC_ERR_INVALID_PARAM);

	// None of the refused pictures used up the mapping, so it can still be undone once.
	EXPECT_EQ(nv.nvEncUnmapInputResource(session, mapped), NV_ENC_SUCCESS);
	pic.inputWidth = 320;
	// The parameters are right again, but the input pointer is from a mapping that has ended.
	EXPECT_EQ(nv.nvEncEncodePicture(session, &pic), NV_ENC_ERR_RESOURCE_NOT_MAPPED);
	EXPECT_EQ(nv.nvEncUnmapInputResource(session, mapped), NV_ENC_ERR_RESOURCE_NOT_MAPPED);
	EXPECT_EQ(nv.nvEncUnregisterResource(session, slot.registration), NV_ENC_SUCCESS);
	EXPECT_EQ(nv.nvEncUnregisterResource(session, slot.registration),
		  NV_ENC_ERR_RESOURCE_NOT_REGISTERED);

	NV_ENC_EVENT_PARAMS ev{};
	ev.version = NV_ENC_EVENT_PARAMS_VER;
	ev.completionEvent = slot.event;
	// Unregistering does not close the event; TearDown still does that through the events list.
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
		// Noise leaves little for prediction to save, so a lossy setting would show up in the
		// comparison.
		ASSERT_EQ(submit(slot, noise_picture(320, 240, i), (uint64_t)i), NV_ENC_SUCCESS);
		ASSERT_EQ(fetch(slot, &out), NV_ENC_SUCCESS);
		decoder.decode(out.data.data(), out.data.size(), (int64_t)i, (int64_t)i);
	}
	decoder.flush();
	ASSERT_EQ(decoder.frames().size(), 3u);
	for (const DecodedFrame &f : decoder.frames()) {
		std::vector<uint8_t> picture = noise_picture(320, 240, (int)f.pts);
		// The difference must be exactly zero, unlike the limit of 4.0 for lossy presets. The
		// comparison covers the luma plane.
		EXPECT_EQ(mean_abs_diff(f.luma, picture.data(), 320 * 240), 0.0)
			<< "frame " << f.pts;
	}
}

TEST_F(DriverTest, DestroyingWithPicturesInFlightReportsWhatWasLeft)
{
	ASSERT_EQ(open_session(), NV_ENC_SUCCESS);
	ASSERT_EQ(initialize(NV_ENC_PRESET_HP_GUID, 3, 30), NV_ENC_SUCCESS);
	// Neither slot is fetched, so both inputs stay mapped, and b is still held back when the
	// session ends.
	Slot a = make_slot(), b = make_slot();
	submit(a, moving_picture(320, 240, 0), 0);
	submit(b, moving_picture(320, 240, 1), 1);
	ASSERT_EQ(nv.nvEncDestroyEncoder(session), NV_ENC_SUCCESS);
	// Nulled so that TearDown does not destroy the session a second time.
	session = nullptr;
	quarn_nvenc_record r = record();
	EXPECT_FALSE(r.open);
	// The record outlives the session and lists what the client had not given back: two of each
	// kind, one for each slot.
	EXPECT_EQ(r.buffers, 2u);
	EXPECT_EQ(r.registrations, 2u);
	EXPECT_EQ(r.mapped, 2u);
	EXPECT_EQ(r.events, 2u);
	// The event can still be read because TearDown closes it later. The session signals it even
	// though the picture was not fetched.
	EXPECT_TRUE(completion_event_is_set(b.event)) << "nobody is left waiting on it";
}

} // namespace
