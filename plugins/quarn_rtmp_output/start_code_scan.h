/*
 * The search for the next Annex-B start code (00 00 01): the inner loop of
 * every Annex-B rewrite, run over every byte of every video packet.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first byte of the first 00 00 01 that starts in [p, end), or end. */
const uint8_t *annexb_find_start_code(const uint8_t *p, const uint8_t *end);

/* The portable search alone (for tests that compare the two). */
const uint8_t *annexb_find_start_code_portable(const uint8_t *p, const uint8_t *end);

#ifdef __cplusplus
}
#endif
