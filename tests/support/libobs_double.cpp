/*
 * Plays the libobs host for an encoder module loaded into the test program. The module's calls
 * land in the functions defined here, which answer from a shared host state and from fake encoders
 * passed off as libobs handles, and which record registrations and reroutes for the test to
 * inspect. FFmpeg's encoder lookup is intercepted as well, and log messages are collected behind a
 * mutex. A test sets up the state, loads the module, then drives it through the registered info.
 */
#include "tests/support/libobs_double.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace quarn::libobs_double {

HostState &host()
{
	static HostState state;
	return state;
}

// Only the address matters: it gives a rerouted creation a non-null result that a test can
// recognise.
static int reroute_sentinel;

void *reroute_result()
{
	return &reroute_sentinel;
}

obs_encoder_t *as_encoder(FakeEncoder &encoder)
{
	return reinterpret_cast<obs_encoder_t *>(&encoder);
}

static FakeEncoder &fake(const obs_encoder_t *encoder)
{
	// Undoes as_encoder(), so the handle must come from there; a real libobs encoder would be
	// misread.
	return *reinterpret_cast<FakeEncoder *>(const_cast<obs_encoder_t *>(encoder));
}

} // namespace quarn::libobs_double

using quarn::libobs_double::host;

// The libobs functions the module reaches its host encoder through. Being
// defined in the executable, they are the ones the loaded module binds to.
extern "C" {

EXPORT void obs_register_encoder_s(const struct obs_encoder_info *info, size_t size)
{
	obs_encoder_info copy{};
	// Copies only what both sides know: a shorter struct leaves the remaining fields zero, a
	// longer one is cut. The size the module passed is kept separately. Pointers in the copy still
	// lead into the module.
	std::memcpy(&copy, info, std::min(size, sizeof(copy)));
	host().registered.push_back(copy);
	host().registered_sizes.push_back(size);
}

EXPORT const char *obs_encoder_get_name(const obs_encoder_t *encoder)
{
	return quarn::libobs_double::fake(encoder).name.c_str();
}

EXPORT video_t *obs_encoder_video(const obs_encoder_t *encoder)
{
	// The video handle is the encoder pointer under another type, which lets
	// video_output_get_info() get back to the same fake.
	return reinterpret_cast<video_t *>(const_cast<obs_encoder_t *>(encoder));
}

EXPORT const struct video_output_info *video_output_get_info(const video_t *video)
{
	return &quarn::libobs_double::fake(reinterpret_cast<const obs_encoder_t *>(video)).video;
}

EXPORT bool obs_encoder_scaling_enabled(const obs_encoder_t *encoder)
{
	return quarn::libobs_double::fake(encoder).scaling;
}

EXPORT bool obs_nv12_tex_active(void)
{
	return host().nv12_textures;
}

EXPORT void *obs_encoder_create_rerouted(obs_encoder_t *encoder, const char *reroute_id)
{
	(void)encoder;
	// Creations may run on several host threads at once.
	static std::mutex lock;
	// Guards only concurrent appends here; a test should read the reroutes after its creations
	// have finished.
	std::lock_guard<std::mutex> guard(lock);
	host().reroutes.emplace_back(reroute_id);
	return quarn::libobs_double::reroute_result();
}

// FFmpeg's encoder lookup, with names the test makes it lack.
EXPORT const AVCodec *avcodec_find_encoder_by_name(const char *name)
{
	// Matches the name as requested, before aliasing, so a name listed as both missing and aliased
	// is missing.
	for (const auto &missing : host().missing_ffmpeg_encoders)
		if (missing == name)
			return nullptr;
	auto alias = host().ffmpeg_aliases.find(name);
	if (alias != host().ffmpeg_aliases.end())
		name = alias->second.c_str();
	using find_fn = const AVCodec *(*)(const char *);
	// RTLD_NEXT skips this definition and finds the one in the libraries loaded after it; a plain
	// call would recurse into this function.
	static find_fn real =
		reinterpret_cast<find_fn>(dlsym(RTLD_NEXT, "avcodec_find_encoder_by_name"));
	return real ? real(name) : nullptr;
}

} // extern "C"

namespace quarn::libobs_double {

// ---------------------------------------------------------------------------
// Log capture

static std::mutex log_mutex;
static std::vector<LogLine> lines;

static void log_handler(int level, const char *format, va_list args, void *)
{
	// Longer messages are cut to 8191 characters.
	char buffer[8192];
	vsnprintf(buffer, sizeof(buffer), format, args);
	std::lock_guard<std::mutex> lock(log_mutex);
	lines.push_back({level, buffer});
}

void capture_log()
{
	base_set_log_handler(log_handler, nullptr);
}

std::vector<LogLine> log_lines()
{
	std::lock_guard<std::mutex> lock(log_mutex);
	// Returns a copy, so callers can walk it while other threads go on logging.
	return lines;
}

void clear_log()
{
	std::lock_guard<std::mutex> lock(log_mutex);
	lines.clear();
}

size_t log_count(const std::string &needle)
{
	size_t count = 0;
	// Counts matching lines, not matches: a line holding the text twice adds one.
	for (const auto &line : log_lines())
		count += line.text.find(needle) != std::string::npos;
	return count;
}

bool log_has(const std::string &needle)
{
	return log_count(needle) > 0;
}

std::string log_text()
{
	std::string text;
	for (const auto &line : log_lines())
		text += line.text + "\n";
	return text;
}

// ---------------------------------------------------------------------------
// Module

static int module_object;

bool LoadedModule::load(const std::string &path, std::string *error)
{
	// RTLD_NOW makes an unresolved function fail here with a message rather than at its first
	// call.
	handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle) {
		*error = dlerror();
		return false;
	}
	auto set_pointer =
		reinterpret_cast<void (*)(obs_module_t *)>(dlsym(handle, "obs_module_set_pointer"));
	auto load_fn = reinterpret_cast<bool (*)(void)>(dlsym(handle, "obs_module_load"));
	if (!set_pointer || !load_fn) {
		*error = "module entry points missing";
		return false;
	}
	// The module gets its own handle before it is loaded, the order libobs uses, as its load code
	// may already ask for it. Only the address of the object is meaningful.
	set_pointer(reinterpret_cast<obs_module_t *>(&module_object));
	if (!load_fn()) {
		*error = "obs_module_load answered false";
		return false;
	}
	return true;
}

const obs_encoder_info *LoadedModule::info() const
{
	// The latest registration, or null before the first; with several encoders the earlier ones
	// are reached through host().registered.
	return host().registered.empty() ? nullptr : &host().registered.back();
}

void LoadedModule::unload_module()
{
	// Runs the module's own cleanup if it exports one. The library stays open, so function
	// pointers in the recorded infos still lead to mapped code.
	auto unload = reinterpret_cast<void (*)(void)>(dlsym(handle, "obs_module_unload"));
	if (unload)
		unload();
}

} // namespace quarn::libobs_double
