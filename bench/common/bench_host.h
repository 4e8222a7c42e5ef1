// The headless libobs host the output benchmarks run in: a small canvas, no
// modules of ours loaded by the host (the benchmarks drive the output's code
// directly), the tests' scripted encoder, and libobs's log kept to warnings
// so that its info lines do not drown the table.
#pragma once

#include <obs.h>
#include <util/base.h>

#include <cstdarg>
#include <cstdio>

#include "host/host.h"
#include "tests/support/scripted_encoder.h"

namespace quarn::bench {

// Starts `host`; says why on the standard error stream and answers false
// when libobs does not start.
inline bool start_bench_host(quarn::host::Host &host)
{
	base_set_log_handler(
		[](int level, const char *format, va_list args, void *) {
			if (level <= LOG_WARNING) {
				std::vfprintf(stderr, format, args);
				std::fputc('\n', stderr);
			}
		},
		nullptr);

	quarn::host::HostConfig config;
	config.width = 64;
	config.height = 64;
	config.modules = {};
	config.extra_registrations.push_back(quarn::test::register_scripted_video_encoder);
	if (!host.start(config)) {
		std::fprintf(stderr, "libobs did not start: %s\n", host.error().c_str());
		return false;
	}
	return true;
}

} // namespace quarn::bench
