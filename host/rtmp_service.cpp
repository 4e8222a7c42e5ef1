// An RTMP service as a host's service plug-in offers one: it only carries the
// server URL, the stream key and the publisher credentials to the output.
#include "host/host.h"

#include <obs-module.h>

#include <string>

namespace quarn::host {
namespace {

// Owns copies of the settings, because the getters return c_str() pointers into these strings. An
// update assigns new text, so a pointer fetched earlier must not be used after it.
struct TestService {
	std::string url, key, username, password;
};

// Serves both as the update callback and as the last step of creation, so a new service and a
// changed one read their settings the same way.
void service_update(void *data, obs_data_t *settings)
{
	auto *service = static_cast<TestService *>(data);
	service->url = obs_data_get_string(settings, "server");
	service->key = obs_data_get_string(settings, "key");
	service->username = obs_data_get_string(settings, "username");
	service->password = obs_data_get_string(settings, "password");
}

void *service_create(obs_data_t *settings, obs_service_t *)
{
	auto *service = new TestService;
	service_update(service, settings);
	return service;
}

void service_destroy(void *data)
{
	delete static_cast<TestService *>(data);
}

// Turns an empty credential into null, so that "not configured" reads as absent. The URL and key
// getters skip this and return an empty string as it is.
const char *text_or_null(const std::string &text)
{
	return text.empty() ? nullptr : text.c_str();
}

} // namespace

void register_rtmp_service()
{
	struct obs_service_info info = {};
	info.id = kServiceId;
	info.get_name = [](void *) -> const char * { return "Test RTMP service"; };
	info.create = service_create;
	info.destroy = service_destroy;
	info.update = service_update;
	info.get_url = [](void *data) { return static_cast<TestService *>(data)->url.c_str(); };
	info.get_key = [](void *data) { return static_cast<TestService *>(data)->key.c_str(); };
	info.get_username = [](void *data) {
		return text_or_null(static_cast<TestService *>(data)->username);
	};
	info.get_password = [](void *data) {
		return text_or_null(static_cast<TestService *>(data)->password);
	};
	// The same id as the default output_id in RigConfig.
	info.get_output_type = [](void *) -> const char * { return "quarn_rtmp_output"; };
	obs_register_service(&info);
}

} // namespace quarn::host
