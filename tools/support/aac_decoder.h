// libavcodec's AAC decoder for reading the sound a server recorded: set up
// from the AudioSpecificConfig of the stream's sequence header, it gives
// each raw AAC frame back as samples (the channels mixed to one).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quarn::support {

class AacDecoder {
public:
	// Throws when libavcodec has no AAC decoder or refuses the config.
	explicit AacDecoder(const std::vector<uint8_t> &audio_specific_config);
	~AacDecoder();

	AacDecoder(const AacDecoder &) = delete;
	AacDecoder &operator=(const AacDecoder &) = delete;

	// One raw AAC frame; its samples, the mean of the channels. False when
	// the decoder refused it.
	bool decode(const uint8_t *data, size_t size, std::vector<float> *samples);
	int sample_rate() const;

private:
	struct Context;
	std::unique_ptr<Context> m_ctx;
};

} // namespace quarn::support
