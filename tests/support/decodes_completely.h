// Whether a recording's video decodes: the codec-id-12 video tags (Annex-B
// behind the 5-byte tag header) fed to the decoder from the given parameter
// sets on, every picture out, none with an error. For EXPECT_TRUE.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tools/support/flv_reader.h"
#include "tools/support/hevc_decoder.h"

namespace quarn::test {

// `pictures`: how many must come out; -1 is one per tag.
inline ::testing::AssertionResult decodes_completely(const std::vector<uint8_t> &parameter_sets,
						     const std::vector<support::FlvTag> &frames,
						     int pictures = -1)
{
	support::HevcDecoder decoder(parameter_sets, false);
	for (const support::FlvTag &frame : frames)
		decoder.decode(frame.body.data() + 5, frame.body.size() - 5);
	decoder.flush();
	const int wanted = pictures < 0 ? static_cast<int>(frames.size()) : pictures;
	if (decoder.errors() == 0 && decoder.frames_decoded() == wanted)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure()
	       << decoder.frames_decoded() << " of " << wanted << " pictures decoded, "
	       << decoder.errors() << " errors (last: " << decoder.last_error() << ")";
}

} // namespace quarn::test
