/*
 * Brings up a libobs core inside the test process, loads the chosen plugin modules into it and
 * tears it down again. Starting goes in a fixed order: an X display, the core, video and audio,
 * the test's own sources, encoders and service, then the modules. A step that fails goes through
 * fail(), which keeps the message and, once the core is up, shuts it down. Shutting down returns
 * the number of libobs allocations still alive, so a caller can check for leaks.
 */
#include "test_host.h"
#include "ffmpeg_nvenc_encoder.h"

#include <obs.h>
#include <obs-nix-platform.h>
#include <util/bmem.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace quarn::host {
namespace {

// Shared by the hosts of this process and kept open after shutdown, so a later start reuses the
// connection.
Display *x_display = nullptr;

} // namespace

const char *module_name(Module module)
{
	switch (module) {
	case Module::Output:
		return "quarn_rtmp_output";
	case Module::Qsv:
		return "quarn-qsv11";
	case Module::Nvenc:
		return "tarn-nvenc-hevc";
	}
	return "";
}

std::string build_dir()
{
	// An empty variable counts as unset. Otherwise the directory is two levels above the
	// executable, so /b/bin/tool gives /b, or "." if the link can't be read.
	if (const char *dir = getenv("QUARN_BUILD_DIR"); dir && *dir)
		return dir;
	// Test and tool executables live in <build>/bin.
	std::error_code ec;
	auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
	if (ec)
		return ".";
	return exe.parent_path().parent_path().string();
}

// Returns false so that callers can write "return fail(...)".
bool Host::fail(const std::string &message)
{
	error_ = message;
	if (running_)
		shutdown();
	return false;
}

bool Host::load_module(Module which)
{
	std::string dir = config_.build_dir.empty() ? build_dir() : config_.build_dir;
	std::string name = module_name(which);
	std::string binary = dir + "/obs-plugins/" + name + ".so";
	// Pointing a module at an empty directory leaves it without its locale files.
	std::string data = config_.without_locale ? empty_data_dir_
						  : dir + "/data/obs-plugins/" + name;

	obs_module_t *module = nullptr;
	int result = obs_open_module(&module, binary.c_str(), data.c_str());
	if (result != MODULE_SUCCESS)
		return fail("obs_open_module(" + binary + ") failed: " + std::to_string(result));
	if (!obs_init_module(module))
		return fail("obs_init_module(" + name + ") failed");
	modules_.emplace_back(which, module);
	return true;
}

bool Host::start(const HostConfig &config)
{
	if (running_)
		return fail("the host is already running");
	config_ = config;

	std::string display_error;
	if (!ensure_display(&display_error))
		return fail(display_error);

	if (!x_display)
		x_display = XOpenDisplay(nullptr);
	if (!x_display) {
		// The display we were given went away (a shared virtual display
		// can be replaced under us): use one of our own.
		unsetenv("DISPLAY");
		if (ensure_display(&display_error))
			x_display = XOpenDisplay(nullptr);
	}
	if (!x_display)
		return fail("cannot open the X display" +
			    (display_error.empty() ? std::string() : ": " + display_error));

	// libobs must know the platform and the display before obs_startup runs.
	obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
	obs_set_nix_platform_display(x_display);
	if (!obs_startup("en-US", nullptr, nullptr))
		return fail("obs_startup failed");
	// From here on, a failing step also shuts the core down.
	running_ = true;

	struct obs_video_info ovi = {};
	ovi.graphics_module = "libobs-opengl";
	ovi.fps_num = config.fps_num;
	ovi.fps_den = config.fps_den;
	ovi.base_width = ovi.output_width = config.width;
	ovi.base_height = ovi.output_height = config.height;
	ovi.output_format = VIDEO_FORMAT_NV12;
	ovi.gpu_conversion = true;
	ovi.colorspace = VIDEO_CS_709;
	ovi.range = VIDEO_RANGE_PARTIAL;
	ovi.scale_type = OBS_SCALE_BILINEAR;
	int video = obs_reset_video(&ovi);
	if (video != OBS_VIDEO_SUCCESS)
		return fail("obs_reset_video failed: " + std::to_string(video));

	struct obs_audio_info oai = {};
	oai.samples_per_sec = config.sample_rate;
	oai.speakers = static_cast<speaker_layout>(config.channels);
	if (!obs_reset_audio(&oai))
		return fail("obs_reset_audio failed");

	register_test_service();
	register_test_aac_encoder();
	register_test_pattern_source();
	register_test_tone_source();
	register_scripted_video_encoder();
	register_ffmpeg_nvenc_encoder();

	// The directory must exist before the loop below, since load_module reads its path.
	if (config.without_locale) {
		char pattern[] = "/tmp/quarn-host-nolocale-XXXXXX";
		if (!mkdtemp(pattern))
			return fail("mkdtemp failed");
		empty_data_dir_ = pattern;
	}
	for (Module module : config.modules) {
		if (!load_module(module))
			return false;
	}
	return true;
}

obs_module *Host::module(Module which) const
{
	for (const auto &[kind, module] : modules_) {
		if (kind == which)
			return module;
	}
	return nullptr;
}

long Host::shutdown()
{
	if (running_) {
		obs_shutdown();
		running_ = false;
		// The module pointers die with the core, so they are dropped here and module() returns
		// null afterwards.
		modules_.clear();
	}
	if (!empty_data_dir_.empty()) {
		std::error_code ec;
		std::filesystem::remove_all(empty_data_dir_, ec);
		empty_data_dir_.clear();
	}
	// Counted last, when the core has released its own memory. A repeated call only counts again.
	return bnum_allocs();
}

Host::~Host()
{
	if (running_)
		shutdown();
}

} // namespace quarn::host
