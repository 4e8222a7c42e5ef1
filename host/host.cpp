/*
 * Boots libobs in this process, loads the configured modules and takes it all down again. start
 * works through the display, libobs, video, audio, the host's own types and then the modules, and
 * stops at the first failure. Once m_running is set, a failure reported through fail also shuts
 * libobs down. The X connection is kept outside the class, so it outlasts a Host and a later start
 * reuses it.
 */
#include "host/host.h"
#include "host/ffmpeg_nvenc_encoder.h"

#include <obs.h>
#include <obs-nix-platform.h>
#include <util/bmem.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace quarn::host {
namespace {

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
	// A variable that is set but empty counts as unset.
	if (const char *dir = getenv("QUARN_BUILD_DIR"); dir && *dir)
		return dir;
	// Test and tool executables live in <build>/bin.
	std::error_code ec;
	auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
	if (ec)
		return ".";
	// Drops the file name and then the bin folder: /work/build/bin/tool gives /work/build.
	return exe.parent_path().parent_path().string();
}

std::string null_graphics_module(const std::string &dir)
{
	return dir + "/host-lib/libquarn-null-graphics.so";
}

// Answers false in every case, so that a caller can record the message, clean up and leave in one
// return statement.
bool Host::fail(const std::string &message)
{
	m_error = message;
	if (m_running)
		shutdown();
	return false;
}

bool Host::load_module(Module which)
{
	std::string dir = m_config.build_dir.empty() ? build_dir() : m_config.build_dir;
	std::string name = module_name(which);
	std::string binary = dir + "/obs-plugins/" + name + ".so";
	std::string data =
		m_config.without_locale ? m_empty_data_dir : dir + "/data/obs-plugins/" + name;

	obs_module_t *module = nullptr;
	int result = obs_open_module(&module, binary.c_str(), data.c_str());
	if (result != MODULE_SUCCESS)
		return fail("obs_open_module(" + binary + ") failed: " + std::to_string(result));
	if (!obs_init_module(module))
		return fail("obs_init_module(" + name + ") failed");
	// Listed only after both opening and initialising succeeded, so module() cannot answer one
	// that failed half way.
	m_modules.emplace_back(which, module);
	return true;
}

bool Host::start(const HostConfig &config)
{
	if (m_running)
		return fail("the host is already running");
	m_config = config;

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

	// The platform and its display have to be set before obs_startup, which works with them.
	obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
	obs_set_nix_platform_display(x_display);
	if (!obs_startup("en-US", nullptr, nullptr))
		return fail("obs_startup failed");
	m_running = true;

	const std::string dir = m_config.build_dir.empty() ? build_dir() : m_config.build_dir;
	// libobs keeps the name's pointer (obs_get_video_info answers it).
	m_graphics_module = config.renderer == Renderer::DrawsNothing ? null_graphics_module(dir)
								     : std::string("libobs-opengl");
	struct obs_video_info ovi = {};
	ovi.graphics_module = m_graphics_module.c_str();
	ovi.fps_num = config.fps_num;
	ovi.fps_den = config.fps_den;
	// Canvas and output have the same size, so libobs has no scaling to do.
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
	// The cast works because libobs numbers its speaker layouts by channel count, such as 2 for
	// stereo and 6 for 5.1.
	oai.speakers = static_cast<speaker_layout>(config.channels);
	if (!obs_reset_audio(&oai))
		return fail("obs_reset_audio failed");

	register_rtmp_service();
	register_aac_encoder();
	register_test_pattern_source();
	register_tone_source();
	register_ffmpeg_nvenc_encoder();
	for (auto registration : config.extra_registrations)
		registration();

	if (config.without_locale) {
		char pattern[] = "/tmp/quarn-host-nolocale-XXXXXX";
		if (!mkdtemp(pattern))
			return fail("mkdtemp failed");
		// mkdtemp has replaced the X's in pattern with the real name; shutdown removes the folder.
		m_empty_data_dir = pattern;
	}
	for (Module module : config.modules) {
		// load_module has already gone through fail(), so the error is set and libobs is down.
		if (!load_module(module))
			return false;
	}
	return true;
}

obs_module *Host::module(Module which) const
{
	for (const auto &[kind, module] : m_modules) {
		if (kind == which)
			return module;
	}
	return nullptr;
}

// Can be called again: a second call only counts the allocations. The module list is cleared
// because its pointers end with libobs, and the temporary folder goes after that, when no module
// is left to read it. A failure to remove it is ignored.
long Host::shutdown()
{
	if (m_running) {
		obs_shutdown();
		m_running = false;
		m_modules.clear();
	}
	if (!m_empty_data_dir.empty()) {
		std::error_code ec;
		std::filesystem::remove_all(m_empty_data_dir, ec);
		m_empty_data_dir.clear();
	}
	return bnum_allocs();
}

Host::~Host()
{
	if (m_running)
		shutdown();
}

} // namespace quarn::host
