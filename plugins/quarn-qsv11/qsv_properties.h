// The encoder type's settings defaults, property sheet and the rule that
// shows the properties of the chosen rate-control mode.
#pragma once

#include <obs-module.h>

struct rate_control_mode {
	const char *name;
	bool needs_newer_cpu; // offered only from the Haswell generation on
};

extern const rate_control_mode rate_control_modes[];

void qsv_hevc_get_defaults(obs_data_t *settings);
obs_properties_t *qsv_hevc_get_properties(void *data);
bool rate_control_changed(obs_properties_t *props, obs_property_t *property, obs_data_t *settings);

// Adds the entries of a null-terminated mode table the processor generation
// allows to a list property.
void add_rate_control_modes(obs_property_t *list, const rate_control_mode *modes, int generation);
