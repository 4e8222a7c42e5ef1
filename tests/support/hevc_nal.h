// HEVC Annex-B byte streams: splitting into NAL units and the drop priority
// a packet's NAL unit types give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarn::support {

struct NalUnit {
	int type = -1;                 // nal_unit_type, 6 bits
	int temporal_id = 0;           // nuh_temporal_id_plus1 - 1
	const uint8_t *data = nullptr; // the NAL header onwards (after the start code)
	size_t size = 0;
};

// The NAL units between 3- or 4-byte start codes. Bytes before the first
// start code are skipped.
std::vector<NalUnit> split_annexb(const uint8_t *data, size_t size);

namespace hevc {
constexpr int kRaslN = 8, kRaslR = 9, kIdrWRadl = 19, kIdrNLp = 20, kCra = 21;
constexpr int kVps = 32, kSps = 33, kPps = 34, kAud = 35, kPrefixSei = 39;
inline bool is_vcl(int type)
{
	return type >= 0 && type < 32;
}
inline bool is_irap(int type)
{
	return type >= 16 && type <= 23;
}
// Sub-layer non-reference pictures (TRAIL_N, TSA_N, STSA_N, RADL_N,
// RASL_N, RSV_VCL_N10/12/14): no later picture of the layer uses them.
inline bool is_sub_layer_non_reference(int type)
{
	return type <= 14 && type % 2 == 0;
}
// Leading pictures that refer to pictures before their CRA picture.
inline bool is_rasl(int type)
{
	return type == kRaslN || type == kRaslR;
}
} // namespace hevc

// The NAL unit type of a packet's first VCL NAL unit (its first picture
// slice), or -1 when it has none.
int first_vcl_type(const uint8_t *data, size_t size);
inline int first_vcl_type(const std::vector<uint8_t> &packet)
{
	return first_vcl_type(packet.data(), packet.size());
}

// The slice_type of a picture's first slice segment (0 B, 1 P, 2 I), read
// from its slice segment header; -1 for any other NAL unit. The picture
// parameter set's num_extra_slice_header_bits is taken as 0, as libx265
// writes it.
int hevc_slice_type(const NalUnit &unit);

// Whether every picture of the packet is coded with intra slices only (an I
// picture, whatever its NAL unit type says about random access).
bool is_intra_only(const uint8_t *data, size_t size);
inline bool is_intra_only(const std::vector<uint8_t> &packet)
{
	return is_intra_only(packet.data(), packet.size());
}

// The host's packet priority levels for a video packet from its first VCL
// NAL unit: 3 (highest) for an IRAP picture, 2 (high) for a picture later
// pictures reference, 0 (disposable) for a non-reference picture; -1 when
// the packet has no VCL NAL unit.
int hevc_packet_priority(const uint8_t *data, size_t size);

} // namespace quarn::support
