// The processor generation the rate-control list is built for.
#pragma once

// 0 for a processor that is not an Intel family-6 one; otherwise 1 (Atom
// Bonnell/Saltwell), 2 (Sandy Bridge), 3 (Ivy Bridge), 4 (Silvermont),
// 5 (Airmont), 6 (Haswell) or 7 (anything newer).
int cpu_generation();

// The processor's CPUID instruction.
struct CpuidRegisters {
	unsigned int eax, ebx, ecx, edx;
};
CpuidRegisters read_cpuid(unsigned int leaf);

// The classification of the CPUID answers: the vendor text of leaf 0 and
// EAX of leaf 1.
int cpu_generation_of(const char *vendor, unsigned int leaf1_eax);
