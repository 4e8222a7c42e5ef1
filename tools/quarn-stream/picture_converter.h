// Puts a decoded picture into a frame of the canvas: scaled and converted
// by libswscale in one pass straight into the frame's planes, or copied
// plane by plane when the decoder already gives the canvas's size and
// pixel format. libswscale writes rows with aligned vector stores, so a
// frame whose rows do not start on 32-byte boundaries (the chroma of an
// I420 frame 2 mod 64 pixels wide, say) is converted into a buffer of the
// converter's own and copied from there.
#pragma once

#include "host/test_pattern.h"

#include <atomic>
#include <cstdint>
#include <string>

struct AVFrame;
struct SwsContext;

namespace quarn::stream {

class PictureConverter {
public:
	PictureConverter() = default;
	PictureConverter(const PictureConverter &) = delete;
	PictureConverter &operator=(const PictureConverter &) = delete;
	~PictureConverter();

	// Writes `picture` into `out`, a width x height frame. False with
	// `error` set when libswscale cannot convert its format.
	bool convert(const AVFrame &picture, uint32_t width, uint32_t height,
		     const quarn::host::FramePlanes &out, std::string *error);

	// Pictures that needed libswscale and pictures that were copied.
	uint64_t scaled() const { return m_scaled.load(); }
	uint64_t copied() const { return m_copied.load(); }

private:
	SwsContext *m_scaler = nullptr;
	AVFrame *m_aligned = nullptr; // for frames libswscale cannot write
	std::atomic<uint64_t> m_scaled{0}, m_copied{0};
};

} // namespace quarn::stream
