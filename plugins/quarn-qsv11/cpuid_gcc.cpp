// CPUID through the compiler's <cpuid.h> (GCC and Clang on x86).
#include "cpu_generation.h"

#include <cpuid.h>

CpuidRegisters read_cpuid(unsigned int leaf)
{
	CpuidRegisters r = {};
	__cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
	return r;
}
