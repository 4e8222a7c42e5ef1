// Encoder packets made the way the host allocates them, for tests that drive
// the output's packet queue directly.
#pragma once

#include <obs.h>
#include <util/bmem.h>

#include <cstring>

namespace quarn::test {

// A packet whose data carries the reference count in front, the way the
// host allocates encoder packets.
inline encoder_packet make_packet(obs_encoder_type type, int64_t dts_usec, bool keyframe = false,
				  int drop_priority = 0, size_t size = 100)
{
	encoder_packet p{};
	auto *block = static_cast<long *>(bmalloc(sizeof(long) + size));
	*block = 1;
	p.data = reinterpret_cast<uint8_t *>(block + 1);
	std::memset(p.data, 0xAB, size);
	p.size = size;
	p.type = type;
	p.keyframe = keyframe;
	p.drop_priority = drop_priority;
	p.priority = drop_priority;
	p.timebase_num = 1;
	p.timebase_den = 1000000;
	p.dts = dts_usec;
	p.pts = dts_usec;
	p.dts_usec = dts_usec;
	p.sys_dts_usec = dts_usec;
	return p;
}

// The references a packet made by make_packet has now.
inline long packet_refs(const encoder_packet &p)
{
	return reinterpret_cast<const long *>(p.data)[-1];
}

} // namespace quarn::test
