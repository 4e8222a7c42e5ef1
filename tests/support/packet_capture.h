// A raw output that records the encoded video packets libobs delivers, for
// tests that run an encoder through the real video pipeline.
#pragma once

#include <obs.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::qsvtest {

inline constexpr const char *kCaptureOutputId = "quarn_qsv_test_capture";

struct CapturedPacket {
	std::vector<uint8_t> data;
	int64_t pts = 0, dts = 0;
	bool keyframe = false;
	int priority = 0, drop_priority = 0;
	int32_t timebase_num = 0, timebase_den = 0;
};

// Registers the capture output type (once per process).
void register_capture_output();

// One capture output wired to a video encoder; the output is released with
// the object.
class PacketCapture {
public:
	explicit PacketCapture(obs_encoder_t *video_encoder);
	~PacketCapture();
	PacketCapture(const PacketCapture &) = delete;
	PacketCapture &operator=(const PacketCapture &) = delete;

	bool start();
	void stop();

	// Waits until at least `count` packets arrived; false on time-out.
	bool wait_packets(size_t count, int timeout_ms);
	// Waits for the output's "stop" signal and gives its code.
	bool wait_stopped(int timeout_ms, int *code);

	std::vector<CapturedPacket> packets();
	size_t packet_count();

	obs_output_t *output() const { return m_output; }

	// Called by the output type.
	void on_packet(const struct encoder_packet *packet);

private:
	static void on_stop(void *data, calldata_t *cd);

	obs_output_t *m_output = nullptr;
	std::mutex m_mutex;
	std::condition_variable m_changed;
	std::vector<CapturedPacket> m_packets;
	bool m_stopped = false;
	int m_stop_code = 0;
};

// The extra data of an encoder as bytes.
std::vector<uint8_t> encoder_extra_data(obs_encoder_t *encoder);

} // namespace quarn::qsvtest
