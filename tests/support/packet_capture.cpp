/*
 * Feeds an encoder's packets into memory through a minimal libobs output. Each capture object
 * stores its own address in the output's settings, and the packet callback reads it back to find
 * where to deliver. Packets and the stop signal arrive through callbacks, so a mutex guards the
 * results and a condition variable wakes the waiting test.
 */
#include "tests/support/packet_capture.h"

#include <obs-module.h>

#include <chrono>

namespace quarn::qsvtest {
namespace {

void *capture_create(obs_data_t *settings, obs_output_t *output)
{
	return output; // the PacketCapture is attached through the output's signal handler
}

void capture_destroy(void *data) {}

// Turns the integer setting back into the pointer the constructor stored. The settings call
// returns a new reference, which must be released on every packet.
PacketCapture *owner_of(obs_output_t *output)
{
	obs_data_t *settings = obs_output_get_settings(output);
	auto *capture = reinterpret_cast<PacketCapture *>(obs_data_get_int(settings, "owner"));
	obs_data_release(settings);
	return capture;
}

bool capture_start(void *data)
{
	auto *output = static_cast<obs_output_t *>(data);
	if (!obs_output_can_begin_data_capture(output, 0))
		return false;
	// The encoders must be initialised before data capture begins, as capture starts them.
	if (!obs_output_initialize_encoders(output, 0))
		return false;
	return obs_output_begin_data_capture(output, 0);
}

void capture_stop(void *data, uint64_t ts)
{
	obs_output_end_data_capture(static_cast<obs_output_t *>(data));
}

void capture_packet(void *data, struct encoder_packet *packet)
{
	// libobs can pass a null packet to report an encoder error; there is nothing to record then.
	if (!packet)
		return;
	if (PacketCapture *capture = owner_of(static_cast<obs_output_t *>(data)))
		capture->on_packet(packet);
}

} // namespace

void register_capture_output()
{
	static bool registered = false;
	if (registered)
		return;
	registered = true;
	struct obs_output_info info = {};
	info.id = kCaptureOutputId;
	info.flags = OBS_OUTPUT_VIDEO | OBS_OUTPUT_ENCODED;
	info.get_name = [](void *) -> const char * { return "QSV test capture"; };
	info.create = capture_create;
	info.destroy = capture_destroy;
	info.start = capture_start;
	info.stop = capture_stop;
	info.encoded_packet = capture_packet;
	obs_register_output(&info);
}

PacketCapture::PacketCapture(obs_encoder_t *video_encoder)
{
	register_capture_output();
	obs_data_t *settings = obs_data_create();
	// Set before the output is created, so the owner is known before any packet can arrive.
	obs_data_set_int(settings, "owner", reinterpret_cast<intptr_t>(this));
	m_output = obs_output_create(kCaptureOutputId, "qsv capture", settings, nullptr);
	obs_data_release(settings);
	obs_output_set_video_encoder(m_output, video_encoder);
	signal_handler_connect(obs_output_get_signal_handler(m_output), "stop", on_stop, this);
}

PacketCapture::~PacketCapture()
{
	if (obs_output_active(m_output))
		obs_output_force_stop(m_output);
	// Disconnecting before the release keeps a later stop signal from calling into a destroyed
	// object.
	signal_handler_disconnect(obs_output_get_signal_handler(m_output), "stop", on_stop, this);
	obs_output_release(m_output);
}

bool PacketCapture::start()
{
	{
		std::lock_guard lock(m_mutex);
		// Cleared before the start, because a stop signal may arrive while the output is starting
		// and clearing it later would lose it. Packets from an earlier run are kept.
		m_stopped = false;
	}
	return obs_output_start(m_output);
}

void PacketCapture::stop()
{
	// The stop is asynchronous, so this waits for the signal, but for ten seconds at most and
	// without reporting a time-out.
	obs_output_stop(m_output);
	int code;
	wait_stopped(10000, &code);
}

void PacketCapture::on_stop(void *data, calldata_t *cd)
{
	auto *self = static_cast<PacketCapture *>(data);
	std::lock_guard lock(self->m_mutex);
	self->m_stopped = true;
	self->m_stop_code = int(calldata_int(cd, "code"));
	self->m_changed.notify_all();
}

void PacketCapture::on_packet(const struct encoder_packet *packet)
{
	CapturedPacket p;
	// The encoder owns the packet's buffer and may reuse it after the callback, so the bytes are
	// copied. The copy is made before locking to keep the lock short.
	p.data.assign(packet->data, packet->data + packet->size);
	p.pts = packet->pts;
	p.dts = packet->dts;
	p.keyframe = packet->keyframe;
	p.priority = packet->priority;
	p.drop_priority = packet->drop_priority;
	p.timebase_num = packet->timebase_num;
	p.timebase_den = packet->timebase_den;
	std::lock_guard lock(m_mutex);
	m_packets.push_back(std::move(p));
	m_changed.notify_all();
}

bool PacketCapture::wait_packets(size_t count, int timeout_ms)
{
	std::unique_lock lock(m_mutex);
	return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
		// A stop also ends the wait, since no more packets will come. The count is then tested
		// again, so stopping with too few packets answers false.
		return m_packets.size() >= count || m_stopped;
	}) && m_packets.size() >= count;
}

bool PacketCapture::wait_stopped(int timeout_ms, int *code)
{
	std::unique_lock lock(m_mutex);
	// On a time-out `code` is left untouched.
	if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
				[&] { return m_stopped; }))
		return false;
	*code = m_stop_code;
	return true;
}

std::vector<CapturedPacket> PacketCapture::packets()
{
	std::lock_guard lock(m_mutex);
	return m_packets;
}

size_t PacketCapture::packet_count()
{
	std::lock_guard lock(m_mutex);
	return m_packets.size();
}

std::vector<uint8_t> encoder_extra_data(obs_encoder_t *encoder)
{
	uint8_t *data = nullptr;
	size_t size = 0;
	if (!obs_encoder_get_extra_data(encoder, &data, &size) || !data)
		return {};
	// Copied because the pointer refers to the encoder's own buffer.
	return std::vector<uint8_t>(data, data + size);
}

} // namespace quarn::qsvtest
