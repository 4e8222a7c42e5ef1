/* Start code search: a portable form and, on x86 processors with AVX2, a
 * vector form picked once at run time.
 *
 * Coded slice data looks random, so any one byte value turns up about every
 * 256 bytes, while two zero bytes in a row (which every start code begins
 * with) are about 256 times rarer. The vector form marks the zero bytes of
 * 64 bytes at a time and looks closer only where two are adjacent, which
 * almost never happens inside a NAL unit; the portable form lets memchr
 * find the 01 bytes and checks the two before each. */
#include "start_code_scan.h"

#include <stddef.h>
#include <string.h>

const uint8_t *annexb_find_start_code_portable(const uint8_t *p, const uint8_t *end)
{
	if (end - p < 3)
		return end;
	const uint8_t *q = p + 2;
	while (q < end) {
		const uint8_t *one = memchr(q, 1, (size_t)(end - q));
		if (!one)
			return end;
		if (one[-1] == 0 && one[-2] == 0)
			return one - 2;
		q = one + 1;
	}
	return end;
}

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>

#define VECTOR_BLOCK 64

__attribute__((target("avx2"))) static const uint8_t *find_avx2(const uint8_t *p,
								const uint8_t *end)
{
	const uint8_t *q = p;
	const __m256i zero = _mm256_setzero_si256();
	/* Bit i: byte i of the block is zero. carry: the last byte of the
	 * block before was. A pair bit i means bytes i - 1 and i are zero. */
	uint64_t carry = 0;
	while (end - q >= VECTOR_BLOCK + 2) {
		__m256i lo = _mm256_loadu_si256((const __m256i *)q);
		__m256i hi = _mm256_loadu_si256((const __m256i *)(q + 32));
		uint64_t zeros =
			(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, zero)) |
			(uint64_t)(uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, zero)) << 32;
		uint64_t pairs = zeros & (zeros << 1 | carry);
		carry = zeros >> 63;
		while (__builtin_expect(pairs != 0, 0)) {
			/* The pair's first zero: for bit 0, the last byte of the
			 * block before (never before p: carry starts clear). */
			ptrdiff_t at = (q - p) + __builtin_ctzll(pairs) - 1;
			if (at >= 0 && p[at + 2] == 1)
				return p + at;
			pairs &= pairs - 1;
		}
		q += VECTOR_BLOCK;
	}
	/* A pair may straddle the last block and the tail. */
	if (carry)
		q--;
	return annexb_find_start_code_portable(q, end);
}

static const uint8_t *(*find)(const uint8_t *, const uint8_t *) = annexb_find_start_code_portable;

/* Picked once, when the module is loaded, before any thread can search. */
__attribute__((constructor)) static void pick_search(void)
{
	__builtin_cpu_init();
	if (__builtin_cpu_supports("avx2"))
		find = find_avx2;
}

const uint8_t *annexb_find_start_code(const uint8_t *p, const uint8_t *end)
{
	return find(p, end);
}

#else

const uint8_t *annexb_find_start_code(const uint8_t *p, const uint8_t *end)
{
	return annexb_find_start_code_portable(p, end);
}

#endif
