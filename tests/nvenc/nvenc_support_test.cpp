// The load-time support check of the NVENC HEVC encoder module and the
// one-time loading of the NVENC entry points. Both keep their outcome for
// the life of the process, so every case runs in a child process of its own
// with its own simulated system.
#include "nvenc_module.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <thread>

using namespace nvenc_test;

namespace {

using Report = std::map<std::string, std::string>;

// Runs `body` in a child process; what it puts in its report comes back.
Report run_in_child(const std::function<void(Report &)> &body)
{
	// fds[0] is the end the parent reads and fds[1] the end the child writes. The report has to
	// travel as text because nothing the child changes in its memory after the fork is visible to
	// the parent.
	int fds[2];
	if (pipe(fds) != 0)
		return {{"error", "pipe"}};
	// The child starts from the parent's state at this point, so the module must be loaded only
	// inside a body. Loading it in the parent would hand its one-time outcomes to later children.
	pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		Report report;
		body(report);
		std::string text;
		for (const auto &[key, value] : report) {
			std::string escaped;
			// The report is sent as one key=value line per entry, so a line break inside a value
			// becomes a backslash and an n. The parent does not turn it back: a two-line log
			// arrives as a single line.
			for (char ch : value)
				escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
			text += key + "=" + escaped + "\n";
		}
		ssize_t ignored = write(fds[1], text.data(), text.size());
		(void)ignored;
		// _exit skips the exit handlers and static destructors inherited from the test program.
		// Status 0 also tells the parent that the body ran to its end.
		_exit(0);
	}
	// The parent must drop its own write end, or the read loop below would never see end of file,
	// even after the child is gone.
	close(fds[1]);
	std::string text;
	char buffer[4096];
	ssize_t n;
	// Reading to the end comes before waitpid: a child whose report exceeds the pipe's capacity
	// blocks in write until someone reads, and waiting for it first would deadlock.
	while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
		text.append(buffer, (size_t)n);
	close(fds[0]);
	int status = 0;
	waitpid(pid, &status, 0);

	Report report;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		// Splitting at the first '=' lets values contain further ones, while keys must not contain
		// any.
		auto eq = line.find('=');
		if (eq != std::string::npos)
			report[line.substr(0, eq)] = line.substr(eq + 1);
	}
	// A signal or a nonzero exit status sets the key. After a normal end it is absent, and
	// operator[] then yields the empty string the tests compare with.
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		report["crashed"] = "yes";
	return report;
}

bool library_loaded(const std::string &path)
{
	// RTLD_NOLOAD returns a handle only if the library is already in the process, so asking does
	// not load it. A handle obtained here holds a reference of its own, which dlclose gives back.
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
	if (handle)
		dlclose(handle);
	return handle != nullptr;
}

// The defaults describe a system on which the encoder registers. A case names only the fields in
// which its system differs.
struct System {
	const char *adapters = "10de:1c82";
	bool dxgi_library = true;
	bool dxgi_factory = true;
	bool nvenc_library = true;
	std::vector<std::string> ffmpeg_missing = {};
	std::map<std::string, std::string> ffmpeg_aliases = {};
	// Null leaves QUARN_NVENC_DRIVER_VERSION as the child inherited it.
	const char *driver_version = nullptr;
};

// In the child: sets up the simulated system and loads the module.
bool load_on(const System &system, Module &module, Report &report)
{
	// Everything up to module.load has to be in place first, because the support check runs during
	// the load and its log lines are part of what is tested.
	capture_log();
	setenv("QUARN_DXGI_ADAPTERS", system.adapters, 1);
	// A path that does not exist makes opening the library fail. The temporary string behind
	// c_str() lives until setenv has returned, and setenv keeps its own copy.
	setenv("QUARN_DXGI_LIBRARY",
	       system.dxgi_library ? platform_lib("libquarn-dxgi.so").c_str()
				   : "/nonexistent/libdxgi.so",
	       1);
	setenv("QUARN_D3D11_LIBRARY", platform_lib("libquarn-d3d11.so").c_str(), 1);
	if (!system.dxgi_factory)
		setenv("QUARN_DXGI_FACTORY", "fail", 1);
	setenv("QUARN_NVENC_LIBRARY",
	       system.nvenc_library ? platform_lib("libquarn-nvenc.so").c_str()
				    : "/nonexistent/libnvenc.so",
	       1);
	if (system.driver_version)
		setenv("QUARN_NVENC_DRIVER_VERSION", system.driver_version, 1);
	host().missing_ffmpeg_encoders = system.ffmpeg_missing;
	host().ffmpeg_aliases = system.ffmpeg_aliases;

	std::string error;
	bool loaded = module.load(&error);
	report["loaded"] = loaded ? "yes" : error;
	report["registered"] = std::to_string(host().registered.size());
	report["nvenc_opened"] = library_loaded(platform_lib("libquarn-nvenc.so")) ? "yes" : "no";
	report["supported_lines"] = std::to_string(log_count("NVENC HEVC supported"));
	std::string loud;
	for (const LogLine &line : log_lines()) {
		// libobs gives more severe messages lower numbers, so this keeps warnings and errors and
		// drops info and debug lines.
		if (line.level <= LOG_WARNING)
			loud += line.text + "\n";
	}
	report["loud_lines"] = loud;
	return loaded;
}

struct SupportCase {
	const char *name;
	System system;
	bool registered;
};

// gtest finds this overload by argument lookup and prints the case's name instead of the raw bytes
// of the struct.
void PrintTo(const SupportCase &c, std::ostream *os)
{
	*os << c.name;
}

class SupportCheckTest : public ::testing::TestWithParam<SupportCase> {};

TEST_P(SupportCheckTest, RegistersOnlyWhereAnEncoderCanServe)
{
	const SupportCase &c = GetParam();
	Report report = run_in_child([&](Report &r) {
		Module module;
		load_on(c.system, module, r);
	});
	EXPECT_EQ(report["crashed"], "");
	EXPECT_EQ(report["loaded"], "yes") << "obs_module_load answers true";
	EXPECT_EQ(report["registered"], c.registered ? "1" : "0");
	EXPECT_EQ(report["supported_lines"], c.registered ? "1" : "0");
	// The check is silent, an absent NVENC library included (most machines
	// have no NVIDIA driver).
	EXPECT_EQ(report["loud_lines"], "");
	// The library is opened only by a check that got that far.
	bool reaches_library = c.registered || !c.system.nvenc_library;
	// With a missing library neither branch checks nvenc_opened. A refusal with the library
	// present must come before it is opened: ffmpeg_without_nvenc gives false || false, so "no" is
	// expected and the FFmpeg lookup has to come first.
	if (!reaches_library) {
		EXPECT_EQ(report["nvenc_opened"], "no");
	}
	if (c.registered) {
		EXPECT_EQ(report["nvenc_opened"], "yes");
	}
}

// One accepted adapter in the list is enough, wherever it stands. When DXGI or its factory is
// unavailable, the adapters cannot rule the machine out and the NVENC library decides. Either of
// the two FFmpeg encoder names suffices; the alias to libx265 makes the older name resolve to an
// encoder.
INSTANTIATE_TEST_SUITE_P(
	Systems, SupportCheckTest,
	::testing::Values(
		SupportCase{"no_adapter", {.adapters = ""}, false},
		SupportCase{"excluded_only", {.adapters = "10de:1d01"}, false},
		SupportCase{"excluded_listed_twice", {.adapters = "10de:1140"}, false},
		SupportCase{"other_vendor", {.adapters = "8086:5912"}, false},
		SupportCase{"excluded_then_accepted", {.adapters = "10de:1d01,10de:1c82"}, true},
		SupportCase{"other_vendor_then_nvidia", {.adapters = "1002:67df,10de:1b80"}, true},
		SupportCase{"no_dxgi_library", {.adapters = "", .dxgi_library = false}, true},
		SupportCase{"dxgi_factory_fails", {.adapters = "", .dxgi_factory = false}, true},
		SupportCase{"no_dxgi_and_no_nvenc_library",
			    {.adapters = "", .dxgi_library = false, .nvenc_library = false},
			    false},
		SupportCase{"no_nvenc_library", {.nvenc_library = false}, false},
		SupportCase{"ffmpeg_with_todays_name", {.ffmpeg_missing = {"nvenc_hevc"}}, true},
		SupportCase{"ffmpeg_with_the_old_name",
			    {.ffmpeg_missing = {"hevc_nvenc"},
			     .ffmpeg_aliases = {{"nvenc_hevc", "libx265"}}},
			    true},
		SupportCase{"ffmpeg_without_nvenc",
			    {.ffmpeg_missing = {"hevc_nvenc", "nvenc_hevc"}},
			    false}),
	[](const auto &param) { return std::string(param.param.name); });

TEST(ModuleEntryTest, RegistersTheEncoderTypeWithTheOlderRecordSize)
{
	Report report = run_in_child([](Report &r) {
		Module module;
		// Returning early leaves the keys below unset, so the parent's comparisons fail on empty
		// strings instead of the child dereferencing a null record.
		if (!load_on(System{}, module, r) || !module.info())
			return;
		const obs_encoder_info *info = module.info();
		r["id"] = info->id;
		r["type"] = std::to_string(info->type);
		r["codec"] = info->codec;
		r["name"] = info->get_name(nullptr);
		r["caps"] = std::to_string(info->caps);
		r["size"] = std::to_string(host().registered_sizes.back());
		// One callback set in this group is enough for "some", whereas the group below must be
		// complete to give "all".
		r["raw_callbacks"] = info->encode || info->get_frame_size || info->get_audio_info ||
						     info->get_video_info || info->get_defaults2 ||
						     info->get_properties2
					     ? "some"
					     : "none";
		r["texture_callbacks"] = info->create && info->destroy && info->encode_texture &&
							 info->get_defaults &&
							 info->get_properties && info->update &&
							 info->get_extra_data && info->get_sei_data
						 ? "all"
						 : "missing";
		auto ver = reinterpret_cast<uint32_t (*)(void)>(
			dlsym(module.handle, "obs_module_ver"));
		auto description = reinterpret_cast<const char *(*)(void)>(
			dlsym(module.handle, "obs_module_description"));
		r["ver"] = ver ? std::to_string(ver()) : "missing";
		r["description"] = description ? description() : "missing";
		// The "unloaded" entry is written only if unloading returns, so a crash in it shows up in
		// the report as well.
		module.unload_module();
		r["unloaded"] = "yes";
	});
	EXPECT_EQ(report["crashed"], "");
	EXPECT_EQ(report["id"], "tarn_nvenc_hevc");
	EXPECT_EQ(report["type"], std::to_string(OBS_ENCODER_VIDEO));
	EXPECT_EQ(report["codec"], "hevc");
	EXPECT_EQ(report["name"], "NVIDIA NVENC HEVC (new)");
	// The texture and dynamic bitrate capabilities are the bits 2 and 4, together 6.
	EXPECT_EQ(report["caps"], "6");
	// The expected size ends right behind the encode_texture pointer; fields that the header
	// declares after it are not covered by the registration.
	size_t api25_size = offsetof(obs_encoder_info, encode_texture) + sizeof(void *);
	EXPECT_EQ(report["size"], std::to_string(api25_size));
	EXPECT_EQ(report["raw_callbacks"], "none");
	EXPECT_EQ(report["texture_callbacks"], "all");
	EXPECT_EQ(report["ver"], std::to_string(0x19000004u));
	EXPECT_EQ(report["description"], "FFmpeg based encoder");
	EXPECT_EQ(report["unloaded"], "yes");
}

// In the child: creates instances after loading; answers how many fell
// back and what the log said.
void create_instances(Report &r, const Module &module, int count, int threads = 1)
{
	if (!module.info()) {
		r["error"] = "not registered";
		return;
	}
	// Drops the lines of the load, so that the reported log holds only what the creations wrote.
	clear_log();
	// Sized once and never grown: each instance is created with a pointer to its element, which
	// must stay put until the instances are destroyed below.
	std::vector<FakeEncoder> fakes((size_t)count);
	std::vector<void *> created((size_t)count);
	std::mutex lock;
	auto create_one = [&](int i) {
		obs_data_t *settings = obs_data_create();
		module.info()->get_defaults(settings);
		FakeEncoder &fake = fakes[(size_t)i];
		fake.video.width = 320;
		fake.video.height = 240;
		fake.video.fps_num = 30;
		fake.video.fps_den = 1;
		// Called outside the lock so that creations on several threads can really overlap; only
		// storing the result is serialized.
		void *instance = module.info()->create(settings, as_encoder(fake));
		obs_data_release(settings);
		std::lock_guard<std::mutex> guard(lock);
		created[(size_t)i] = instance;
	};
	if (threads > 1) {
		std::vector<std::thread> workers;
		for (int i = 0; i < count; i++)
			workers.emplace_back(create_one, i);
		for (auto &w : workers)
			w.join();
	} else {
		for (int i = 0; i < count; i++)
			create_one(i);
	}

	int fell_back = 0;
	for (void *instance : created) {
		// The reroute result is a marker and not an instance of the module, so it is counted and
		// must not reach destroy. A null, meaning a failed creation, counts as no fallback.
		if (instance == reroute_result())
			fell_back++;
		else if (instance)
			module.info()->destroy(instance);
	}
	r["fell_back"] = std::to_string(fell_back);
	int to_ffmpeg = 0;
	for (const auto &id : host().reroutes)
		to_ffmpeg += id == "ffmpeg_nvenc";
	r["to_ffmpeg_nvenc"] = std::to_string(to_ffmpeg);
	r["log"] = log_text();
}

struct DriverCase {
	const char *name;
	// Major version in the high hex digit, minor in the low one: 0xb1 is 11.1 and 0x81 is 8.1.
	const char *driver_version;
	int threads;
	bool falls_back;
};

void PrintTo(const DriverCase &c, std::ostream *os)
{
	*os << c.name;
}

class DriverVersionTest : public ::testing::TestWithParam<DriverCase> {};

TEST_P(DriverVersionTest, OldDriversAreNamedOnceAndFallBackAfter)
{
	const DriverCase &c = GetParam();
	Report report = run_in_child([&](Report &r) {
		Module module;
		System system;
		system.driver_version = c.driver_version;
		load_on(system, module, r);
		create_instances(r, module, 4, c.threads);
	});
	EXPECT_EQ(report["crashed"], "");
	EXPECT_EQ(report["registered"], "1") << "the check does not ask the driver";
	EXPECT_EQ(report["fell_back"], c.falls_back ? "4" : "0") << report["log"];
	// Equal counts show that the fallbacks went to ffmpeg_nvenc and not to some other encoder.
	EXPECT_EQ(report["to_ffmpeg_nvenc"], report["fell_back"]);
	const std::string line = "[tarn-nvenc] Current driver version does not "
				 "support this NVENC version, please upgrade "
				 "your driver";
	std::string log = report["log"];
	size_t lines = 0;
	// Counts occurrences by resuming behind each match. Four creations on an old driver must give
	// one line in total, also when four threads race for the first attempt.
	for (size_t at = log.find(line); at != std::string::npos;
	     at = log.find(line, at + line.size()))
		lines++;
	EXPECT_EQ(lines, c.falls_back ? 1u : 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverVersionTest,
			 // The module's records are those of API 11.1: older
			 // drivers are named, the 11.1 ones and newer serve.
			 ::testing::Values(DriverCase{"api_8_1", "0x81", 1, true},
					   DriverCase{"api_11_0_concurrent", "0xb0", 4, true},
					   DriverCase{"api_11_1", "0xb1", 1, false},
					   DriverCase{"api_12_2_concurrent", "0xc2", 4, false}),
			 [](const auto &param) { return std::string(param.param.name); });

struct LoadFailureCase {
	const char *name;
	const char *library; // file in platform-lib the module opens as NVENC
	// Null injects nothing; the chosen library itself then causes the failure.
	const char *fail_operation;
	int status;
	const char *line;
};

void PrintTo(const LoadFailureCase &c, std::ostream *os)
{
	*os << c.name;
}

class LoadFailureTest : public ::testing::TestWithParam<LoadFailureCase> {};

TEST_P(LoadFailureTest, FirstFailureIsLoggedAndFinal)
{
	const LoadFailureCase &c = GetParam();
	Report report = run_in_child([&](Report &r) {
		setenv("QUARN_NVENC_LIBRARY", platform_lib(c.library).c_str(), 1);
		Module module;
		System system;
		system.nvenc_library = true;
		capture_log();
		setenv("QUARN_DXGI_ADAPTERS", system.adapters, 1);
		setenv("QUARN_DXGI_LIBRARY", platform_lib("libquarn-dxgi.so").c_str(), 1);
		setenv("QUARN_D3D11_LIBRARY", platform_lib("libquarn-d3d11.so").c_str(), 1);
		std::string error;
		module.load(&error);
		// Injected after the load and before the first creation, which is when the entry points
		// are fetched and the driver is first asked. Opening by the same path with RTLD_NOLOAD
		// reaches the copy the module uses, so the failure is set where the module will meet it.
		if (c.fail_operation) {
			// The driver the module opened, reached by its path.
			void *driver =
				dlopen(platform_lib(c.library).c_str(), RTLD_NOW | RTLD_NOLOAD);
			auto fail = reinterpret_cast<void (*)(const char *, int, unsigned)>(
				dlsym(driver, "quarn_nvenc_fail"));
			if (fail)
				fail(c.fail_operation, c.status, 0);
		}
		create_instances(r, module, 3);
	});
	EXPECT_EQ(report["crashed"], "");
	EXPECT_EQ(report["fell_back"], "3");
	std::string log = report["log"];
	size_t first = log.find(c.line);
	EXPECT_NE(first, std::string::npos) << log;
	// If the line was not found at all, first + 1 wraps to 0 and the search merely repeats, so
	// only the expectation above fails.
	EXPECT_EQ(log.find(c.line, first + 1), std::string::npos)
		<< "later creations fall back without a new attempt\n"
		<< log;
}

INSTANTIATE_TEST_SUITE_P(
	Loading, LoadFailureTest,
	::testing::Values(LoadFailureCase{"missing_entry_point", "libquarn-dxgi.so", nullptr, 0,
					  "[tarn-nvenc] Could not load function: "
					  "NvEncodeAPIGetMaxSupportedVersion"},
			  LoadFailureCase{"version_query_fails", "libquarn-nvenc.so",
					  "NvEncodeAPIGetMaxSupportedVersion", 20,
					  "[tarn-nvenc] init_nvenc_internal: "
					  "nv_max_ver(&ver) failed: 20 (NV_ENC_ERR_GENERIC)"},
			  LoadFailureCase{"create_instance_fails", "libquarn-nvenc.so",
					  "NvEncodeAPICreateInstance", 15,
					  "[tarn-nvenc] init_nvenc_internal: "
					  "nv_create_instance(&nv) failed: 15 "
					  "(NV_ENC_ERR_INVALID_VERSION)"}),
	[](const auto &param) { return std::string(param.param.name); });

} // namespace
