// --list-modules: loads our three modules into the headless libobs and
// prints the types they register with their defaults and property sheets.
#include "module_list.h"

#include <obs.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"

namespace {

const char *property_type_name(obs_property_type type)
{
	switch (type) {
	case OBS_PROPERTY_BOOL:
		return "bool";
	case OBS_PROPERTY_INT:
		return "int";
	case OBS_PROPERTY_FLOAT:
		return "float";
	case OBS_PROPERTY_TEXT:
		return "text";
	case OBS_PROPERTY_LIST:
		return "list";
	default:
		return "other";
	}
}

// Both objects stay the caller's; only the copy of the defaults made at the end is released here.
void print_properties(std::FILE *out, obs_properties_t *props, obs_data_t *defaults)
{
	// obs_property_next moves p itself and leaves it null after the last property, which ends the
	// loop.
	for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p)) {
		const char *name = obs_property_name(p);
		std::fprintf(out, "    %-28s %-5s \"%s\"", name,
			     property_type_name(obs_property_get_type(p)),
			     obs_property_description(p));
		if (obs_property_get_type(p) == OBS_PROPERTY_INT)
			std::fprintf(out, " [%d..%d step %d]", obs_property_int_min(p),
				     obs_property_int_max(p), obs_property_int_step(p));
		if (obs_property_get_type(p) == OBS_PROPERTY_LIST) {
			std::fprintf(out, " {");
			for (size_t i = 0; i < obs_property_list_item_count(p); i++) {
				// A string list shows the values a setting would hold. Lists of other formats, and
				// string items without a value, show the item's display name instead.
				const char *value =
					obs_property_list_format(p) == OBS_COMBO_FORMAT_STRING
						? obs_property_list_item_string(p, i)
						: nullptr;
				std::fprintf(out, "%s%s", i ? ", " : "",
					     value ? value : obs_property_list_item_name(p, i));
			}
			std::fprintf(out, "}");
		}
		std::fprintf(out, "\n");
	}
	// A defaults object holds its values as defaults only, which its JSON
	// leaves out; a copy with the defaults as values shows them.
	obs_data_t *values = obs_data_get_defaults(defaults);
	// The JSON text belongs to the data object, so it has to be printed before the release.
	std::fprintf(out, "    defaults: %s\n", obs_data_get_json(values));
	obs_data_release(values);
}

// The types our three modules register (the host's own types are not ours).
bool is_ours(const char *id)
{
	// The numbers are the lengths of the prefixes and must change with them: the 9 characters of
	// obs_quarn take in obs_quarn_qsv11, the 4 of tarn take in tarn_nvenc_hevc. The output's id is
	// compared whole.
	return std::strcmp(id, "quarn_rtmp_output") == 0 || std::strncmp(id, "obs_quarn", 9) == 0 ||
	       std::strncmp(id, "tarn", 4) == 0;
}

} // namespace

namespace quarn::stream {

// Starts a host with the three modules, walks libobs's output types and then its encoder types by
// index until the enumeration answers false, and shuts the host down before it returns the status.
int list_modules(std::FILE *out, std::FILE *err)
{
	quarn::host::Host host;
	quarn::host::HostConfig config;
	// Listing draws nothing.
	config.renderer = quarn::host::Renderer::DrawsNothing;
	config.modules = {quarn::host::Module::Output, quarn::host::Module::Qsv,
			  quarn::host::Module::Nvenc};
	if (!host.start(config)) {
		std::fprintf(err, "quarn-stream: %s\n", host.error().c_str());
		return 1;
	}

	const char *id;
	int found = 0;
	for (size_t i = 0; obs_enum_output_types(i, &id); i++) {
		if (!is_ours(id))
			continue;
		found++;
		std::fprintf(out, "output %s (\"%s\")\n", id, obs_output_get_display_name(id));
		// The property sheet and the defaults are made for this call and belong to it, so each is
		// given back once printed.
		obs_properties_t *props = obs_get_output_properties(id);
		obs_data_t *defaults = obs_output_defaults(id);
		print_properties(out, props, defaults);
		obs_data_release(defaults);
		obs_properties_destroy(props);
	}
	for (size_t i = 0; obs_enum_encoder_types(i, &id); i++) {
		if (!is_ours(id))
			continue;
		found++;
		std::fprintf(out, "encoder %s (\"%s\", codec %s)\n", id,
			     obs_encoder_get_display_name(id), obs_get_encoder_codec(id));
		obs_properties_t *props = obs_get_encoder_properties(id);
		obs_data_t *defaults = obs_encoder_defaults(id);
		print_properties(out, props, defaults);
		obs_data_release(defaults);
		obs_properties_destroy(props);
	}
	// The codec lookup answers null for an id that is not registered, so it serves as a test for
	// the encoder. A missing encoder gets a note and leaves the exit status alone as long as some
	// other type was found.
	if (!obs_get_encoder_codec("obs_quarn_qsv11"))
		std::fprintf(out,
			     "note: the Quick Sync HEVC encoder registered nothing (no Media SDK "
			     "runtime found)\n");
	if (!obs_get_encoder_codec("tarn_nvenc_hevc"))
		std::fprintf(out,
			     "note: the NVENC HEVC encoder registered nothing (no NVENC device "
			     "found)\n");

	// The listing's property sheets and defaults have been given back by now and do not add to the
	// count. Leaks are reported but do not change the exit status.
	long leaks = host.shutdown();
	if (leaks)
		std::fprintf(stderr, "quarn-stream: libobs reports %ld leaked allocations\n",
			     leaks);
	return found ? 0 : 1;
}

} // namespace quarn::stream
