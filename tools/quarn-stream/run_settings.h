// The settings a run gives the encoder and the output, made from the
// command line, and the settings in effect as the report lists them.
#pragma once

#include "options.h"
#include "report.h"

#include <obs.h>

#include <string>
#include <vector>

namespace quarn::stream {

// The video encoder's settings: rate control, bitrate, keyframe interval,
// B-frames, and --preset/--profile under the chosen module's own keys.
void fill_video_settings(obs_data_t *video, const StreamOptions &options);

// The output's settings: its send path, dynamic bitrate, bind address, drop
// threshold, and the connection attempt's time-out (--connect-timeout).
void fill_output_settings(obs_data_t *output, const StreamOptions &options);

// Every key of a settings object with its value in effect (the value set,
// else the default), as JSON text, in the object's order. Keys that name a
// secret (key, password, token, ...) are left out, and so is any value
// equal to one of `secrets`.
SettingsList settings_in_effect(obs_data_t *settings, const std::vector<std::string> &secrets);

} // namespace quarn::stream
