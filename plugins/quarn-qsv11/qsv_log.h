// The encoder's lines in the host log.
#pragma once

#include <util/base.h>

#define QSV_LOG_PREFIX "[quarn qsv hevc encoder:] "
#define qsv_log_error(format, ...) blog(LOG_ERROR, QSV_LOG_PREFIX format, ##__VA_ARGS__)
