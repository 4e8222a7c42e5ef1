// CPUID through <intrin.h>'s __cpuid (the Windows compilers' intrinsic).
#include "cpu_generation.h"

#include <intrin.h>

CpuidRegisters read_cpuid(unsigned int leaf)
{
	int regs[4] = {};
	__cpuid(regs, static_cast<int>(leaf));
	CpuidRegisters r = {};
	r.eax = static_cast<unsigned int>(regs[0]);
	r.ebx = static_cast<unsigned int>(regs[1]);
	r.ecx = static_cast<unsigned int>(regs[2]);
	r.edx = static_cast<unsigned int>(regs[3]);
	return r;
}
