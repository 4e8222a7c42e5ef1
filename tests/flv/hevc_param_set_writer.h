// Hand-made HEVC parameter sets for byte-exact tests: a bit writer, the
// escaping that inserts emulation prevention bytes, and VPS, SPS and PPS
// with chosen profile, tier, level, sub-layers, chroma format and depths.
#pragma once

#include <cstdint>
#include <vector>

namespace quarn::test {

class BitWriter {
public:
	// Fields wider than 64 bits are written as zeros above the value.
	void put(uint64_t value, int bits)
	{
		for (int i = bits - 1; i >= 0; i--)
			put_bit(i < 64 ? (value >> i) & 1 : 0);
	}
	void ue(uint32_t value)
	{
		uint64_t v = static_cast<uint64_t>(value) + 1;
		int bits = 0;
		while ((v >> bits) > 1)
			bits++;
		put(0, bits);
		put(v, bits + 1);
	}
	// rbsp_trailing_bits: a one, then zeros to the byte boundary.
	void trailing()
	{
		put_bit(1);
		while (m_bits)
			put_bit(0);
	}
	const std::vector<uint8_t> &bytes() const { return m_bytes; }

private:
	void put_bit(uint64_t bit)
	{
		if (m_bits == 0)
			m_bytes.push_back(0);
		m_bytes.back() |= static_cast<uint8_t>(bit << (7 - m_bits));
		m_bits = (m_bits + 1) % 8;
	}
	std::vector<uint8_t> m_bytes;
	int m_bits = 0;
};

// RBSP to NAL unit payload: 00 00 followed by 00..03 gets a 03 between.
inline std::vector<uint8_t> escape(const std::vector<uint8_t> &rbsp)
{
	std::vector<uint8_t> out;
	int zeros = 0;
	for (uint8_t b : rbsp) {
		if (zeros >= 2 && b <= 3) {
			out.push_back(3);
			zeros = 0;
		}
		out.push_back(b);
		zeros = b == 0 ? zeros + 1 : 0;
	}
	return out;
}

struct SubLayerPresence {
	bool profile = false;
	bool level = false;
};

struct ParamSetFields {
	int profile_space = 0;
	int tier = 0;
	int profile_idc = 1;
	uint32_t compatibility = 0x60000000;   // Main and Main 10 compatible
	uint64_t constraints = 0x900000000000; // progressive, frame only
	int level_idc = 93;
	int sub_layers = 1;
	bool nesting = true;
	std::vector<SubLayerPresence> sub_layer_info; // sub_layers - 1 entries
	int vps_sub_layers = 0;                       // 0: as sub_layers
	bool vps_nesting = true;
	int chroma_format = 1;
	int width = 320, height = 240;
	bool conformance_window = false;
	int luma_minus8 = 0, chroma_minus8 = 0;
	bool unreadable_ue = false; // a 33-bit Exp-Golomb prefix for the SPS id
};

inline void nal_header(BitWriter &w, int type)
{
	w.put(0, 1);
	w.put(static_cast<uint64_t>(type), 6);
	w.put(0, 6);
	w.put(1, 3);
}

inline void profile_tier_level(BitWriter &w, const ParamSetFields &s, int sub_layers)
{
	w.put(static_cast<uint64_t>(s.profile_space), 2);
	w.put(static_cast<uint64_t>(s.tier), 1);
	w.put(static_cast<uint64_t>(s.profile_idc), 5);
	w.put(s.compatibility, 32);
	w.put(s.constraints, 48);
	w.put(static_cast<uint64_t>(s.level_idc), 8);
	std::vector<SubLayerPresence> info = s.sub_layer_info;
	info.resize(static_cast<size_t>(sub_layers - 1));
	for (const auto &i : info) {
		w.put(i.profile, 1);
		w.put(i.level, 1);
	}
	if (sub_layers > 1)
		w.put(0, 2 * (8 - (sub_layers - 1)));
	for (const auto &i : info) {
		if (i.profile)
			w.put(0, 88); // zero bytes: more escapes to get right
		if (i.level)
			w.put(0x5A, 8);
	}
}

inline std::vector<uint8_t> make_vps(const ParamSetFields &s)
{
	int sub_layers = s.vps_sub_layers ? s.vps_sub_layers : s.sub_layers;
	BitWriter w;
	nal_header(w, 32);
	w.put(0, 4); // vps_video_parameter_set_id
	w.put(3, 2); // base layer internal and available
	w.put(0, 6); // vps_max_layers_minus1
	w.put(static_cast<uint64_t>(sub_layers - 1), 3);
	w.put(s.vps_nesting, 1);
	w.put(0xFFFF, 16);
	profile_tier_level(w, s, sub_layers);
	w.put(0, 1); // vps_sub_layer_ordering_info_present_flag
	w.ue(4);
	w.ue(0);
	w.ue(0);
	w.put(0, 6); // vps_max_layer_id
	w.ue(0);     // vps_num_layer_sets_minus1
	w.put(0, 1); // vps_timing_info_present_flag
	w.put(0, 1); // vps_extension_flag
	w.trailing();
	return escape(w.bytes());
}

inline std::vector<uint8_t> make_sps(const ParamSetFields &s)
{
	BitWriter w;
	nal_header(w, 33);
	w.put(0, 4);
	w.put(static_cast<uint64_t>(s.sub_layers - 1), 3);
	w.put(s.nesting, 1);
	profile_tier_level(w, s, s.sub_layers);
	if (s.unreadable_ue) {
		w.put(0, 33);
		w.put(1, 1);
	}
	w.ue(0); // sps_seq_parameter_set_id
	w.ue(static_cast<uint32_t>(s.chroma_format));
	if (s.chroma_format == 3)
		w.put(1, 1); // separate_colour_plane_flag
	w.ue(static_cast<uint32_t>(s.width));
	w.ue(static_cast<uint32_t>(s.height));
	w.put(s.conformance_window, 1);
	if (s.conformance_window) {
		w.ue(0);
		w.ue(8);
		w.ue(0);
		w.ue(8);
	}
	w.ue(static_cast<uint32_t>(s.luma_minus8));
	w.ue(static_cast<uint32_t>(s.chroma_minus8));
	w.ue(4); // log2_max_pic_order_cnt_lsb_minus4
	w.trailing();
	return escape(w.bytes());
}

inline std::vector<uint8_t> make_pps(int id)
{
	BitWriter w;
	nal_header(w, 34);
	w.ue(static_cast<uint32_t>(id));
	w.ue(0);
	w.put(0, 7);
	w.trailing();
	return escape(w.bytes());
}

// Any other NAL unit: the header and a few payload bytes.
inline std::vector<uint8_t> make_nal(int type, std::vector<uint8_t> payload)
{
	BitWriter w;
	nal_header(w, type);
	std::vector<uint8_t> out = w.bytes();
	out.insert(out.end(), payload.begin(), payload.end());
	return out;
}

inline std::vector<uint8_t> annexb(const std::vector<std::vector<uint8_t>> &units,
				   bool short_start_codes = false)
{
	std::vector<uint8_t> out;
	for (const auto &u : units) {
		if (!short_start_codes)
			out.push_back(0);
		out.insert(out.end(), {0, 0, 1});
		out.insert(out.end(), u.begin(), u.end());
	}
	return out;
}

} // namespace quarn::test
