/*
 * Classifies the processor from its CPUID vendor text and signature.
 */
#include "cpu_generation.h"

#include <cstdint>
#include <cstring>

int cpu_generation_of(const char *vendor, unsigned int leaf1_eax)
{
	if (strcmp(vendor, "GenuineIntel") != 0)
		return 0;
	uint8_t family = uint8_t(((leaf1_eax >> 8) & 0xF) + (leaf1_eax >> 20));
	if (family != 6)
		return 0;
	// The extended model forms the high digit: 0x306C3 gives 0x30 | 0x0C = 60, hence generation 6.
	unsigned int model = ((leaf1_eax >> 12) & 0xF0) | ((leaf1_eax >> 4) & 0x0F);
	switch (model) {
	case 28:
	case 38:
	case 39:
	case 53:
	case 54:
		return 1;
	case 42:
	case 45:
		return 2;
	case 58:
	case 62:
		return 3;
	case 55:
	case 74:
	case 77:
	case 90:
	case 93:
		return 4;
	case 76:
		return 5;
	case 60:
	case 63:
	case 69:
	case 70:
		return 6;
	default:
		return 7;
	}
}

int cpu_generation()
{
	CpuidRegisters leaf0 = read_cpuid(0);
	char vendor[13];
	// CPUID spreads the vendor text over EBX, EDX and ECX in that order, without a terminator.
	memcpy(vendor, &leaf0.ebx, 4);
	memcpy(vendor + 4, &leaf0.edx, 4);
	memcpy(vendor + 8, &leaf0.ecx, 4);
	vendor[12] = '\0';
	return cpu_generation_of(vendor, read_cpuid(1).eax);
}
