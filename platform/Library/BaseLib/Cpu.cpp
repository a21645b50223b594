/** @file
  Processor helpers common to both builds.
**/
#include <Library/BaseLib.h>

// Builds the shorter CPUID and MSR helpers from the full-width accessors that each build supplies.
// Sub-leaf 0 is passed explicitly, since some leaves read ECX.
UINT32 EFIAPI AsmCpuid (IN UINT32 Index, OUT UINT32 *RegisterEax, OUT UINT32 *RegisterEbx, OUT UINT32 *RegisterEcx, OUT UINT32 *RegisterEdx)
{
  return AsmCpuidEx (Index, 0, RegisterEax, RegisterEbx, RegisterEcx, RegisterEdx);
}

UINT32 EFIAPI AsmReadMsr32 (IN UINT32 Index) { return (UINT32)AsmReadMsr64 (Index); }
// The value is zero-extended, so this clears the upper 32 bits of the MSR.
UINT32 EFIAPI AsmWriteMsr32 (IN UINT32 Index, IN UINT32 Value) { return (UINT32)AsmWriteMsr64 (Index, Value); }
UINT64 EFIAPI AsmMsrOr64 (IN UINT32 Index, IN UINT64 OrData) { return AsmWriteMsr64 (Index, AsmReadMsr64 (Index) | OrData); }
UINT64 EFIAPI AsmMsrAnd64 (IN UINT32 Index, IN UINT64 AndData) { return AsmWriteMsr64 (Index, AsmReadMsr64 (Index) & AndData); }
// OrData wins where the masks overlap: 0xF5 with AndData 0xF0 and OrData 0x0A gives 0xFA. The read
// and the write are separate steps.
UINT64 EFIAPI AsmMsrAndThenOr64 (IN UINT32 Index, IN UINT64 AndData, IN UINT64 OrData) { return AsmWriteMsr64 (Index, (AsmReadMsr64 (Index) & AndData) | OrData); }
