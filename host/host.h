// The headless libobs host that the streamer, the soak, the benchmarks and the
// tests run our modules in.
//
// libobs can be started once per process, so a process has at most one Host.
// Host::start boots libobs on the X11 EGL platform (starting Xvfb when no
// display is set), resets video and audio, registers the host-side pieces our
// modules expect from a real host, and opens our modules from the build tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct obs_module;

namespace quarn::host {

enum class Module {
	Output,
	Qsv,
	Nvenc
};

// What libobs renders with. OpenGl: libobs-opengl (Mesa's software
// renderer here), for sources libobs draws and encoders that take textures.
// DrawsNothing: a graphics module of ours that draws nothing, for a host whose
// encoders get their frames from memory through a video output of its own;
// libobs still needs a graphics module to make the main video mix that
// outputs are created on (see null_graphics/).
enum class Renderer {
	OpenGl,
	DrawsNothing
};

struct HostConfig {
	Renderer renderer = Renderer::OpenGl;
	uint32_t width = 320;
	uint32_t height = 240;
	uint32_t fps_num = 30;
	uint32_t fps_den = 1;
	uint32_t sample_rate = 48000;
	uint32_t channels = 2;
	std::vector<Module> modules = {Module::Output};
	// Open the modules with an empty data folder, so that no locale loads
	// and every text is its lookup key.
	bool without_locale = false;
	// The build tree holding obs-plugins/ and data/obs-plugins/; empty means
	// $QUARN_BUILD_DIR, else the folder two levels above the executable.
	std::string build_dir;
	// Further types to register once libobs runs, before the modules load
	// (the tests add their scripted encoder this way).
	std::vector<void (*)()> extra_registrations;
};

// The ids of the host-side types that Host::start registers.
inline constexpr const char *kServiceId = "quarn_host_rtmp_service";
inline constexpr const char *kAacEncoderId = "quarn_host_aac";
inline constexpr const char *kPatternSourceId = "quarn_test_pattern";
inline constexpr const char *kToneSourceId = "quarn_host_tone";

// Sources of the host's hand libobs their sound this long before its time.
// libobs mixes each block of sound when its time has come; a source whose
// block is not there yet gets silence for it, and the block it then
// delivers is appended behind: everything that source plays afterwards
// comes a block (21 ms) late against the picture.
inline constexpr uint64_t kSoundLeadNs = 40000000ULL;

// The file names of our modules in <build>/obs-plugins.
const char *module_name(Module module);

class Host {
public:
	// Boots libobs and loads the configured modules. Returns false (with a
	// message in error()) when anything fails; libobs is then shut down.
	bool start(const HostConfig &config);

	// Shuts libobs down and answers the number of allocations libobs still
	// counts afterwards (0 when nothing leaked).
	long shutdown();

	bool running() const { return m_running; }
	const std::string &error() const { return m_error; }
	const HostConfig &config() const { return m_config; }
	// The loaded module, or null.
	obs_module *module(Module module) const;

	~Host();

private:
	bool fail(const std::string &message);
	bool load_module(Module module);

	HostConfig m_config;
	std::string m_error;
	std::string m_empty_data_dir;
	std::string m_graphics_module;
	bool m_running = false;
	std::vector<std::pair<Module, obs_module *>> m_modules;
};

// The build tree (see HostConfig::build_dir).
std::string build_dir();

// The graphics module of Renderer::DrawsNothing in a build tree.
std::string null_graphics_module(const std::string &build_dir);

// Makes sure an X display exists: when DISPLAY is unset, starts Xvfb on a
// free display number, sets DISPLAY and stops it at process exit. Returns
// false when no display can be had.
bool ensure_display(std::string *error = nullptr);

// Registration of the host-side types (called by Host::start).
void register_rtmp_service();
void register_aac_encoder();
void register_test_pattern_source();
void register_tone_source();

} // namespace quarn::host
