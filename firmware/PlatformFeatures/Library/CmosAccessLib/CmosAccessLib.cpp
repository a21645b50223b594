/** @file
  RTC CMOS byte access, standard and upper bank.

  The index write and the data access must not be split by an interrupt
  handler that selects another CMOS register, so both run with interrupts
  off. The NMI-disable bit (bit 7 of port 0x70) is read back and kept.
**/
#include <Library/BaseLib.h>
#include <Library/CmosAccessLib.h>
#include <Library/IoLib.h>

namespace {

inline BOOLEAN
IsStandardIndex (UINT8 Index)
{
  return (BOOLEAN)((Index & CMOS_NMI_DISABLE_BIT) == 0);
}

inline VOID
SelectStandard (UINT8 Index)
{
  UINT8  Nmi = (UINT8)(IoRead8 (CMOS_INDEX_PORT) & CMOS_NMI_DISABLE_BIT);

  IoWrite8 (CMOS_INDEX_PORT, (UINT8)(Nmi | Index));
}

} // namespace

EFI_STATUS
EFIAPI
CmosRead8Ex (
  IN UINT8   Index,
  OUT UINT8  *Value
  )
{
  if ((Value == NULL) || !IsStandardIndex (Index)) {
    return EFI_INVALID_PARAMETER;
  }

  BOOLEAN  Enabled = SaveAndDisableInterrupts ();
  SelectStandard (Index);
  *Value = IoRead8 (CMOS_DATA_PORT);
  if (Enabled) {
    SetInterruptState (TRUE);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
CmosWrite8Ex (
  IN UINT8  Index,
  IN UINT8  Value
  )
{
  if (!IsStandardIndex (Index)) {
    return EFI_INVALID_PARAMETER;
  }

  BOOLEAN  Enabled = SaveAndDisableInterrupts ();
  SelectStandard (Index);
  IoWrite8 (CMOS_DATA_PORT, Value);
  if (Enabled) {
    SetInterruptState (TRUE);
  }

  return EFI_SUCCESS;
}

UINT8
EFIAPI
CmosRead8 (
  IN UINT8  Index
  )
{
  UINT8  Value = CMOS_REFUSED_READ_VALUE;

  CmosRead8Ex (Index, &Value);
  return Value;
}

VOID
EFIAPI
CmosWrite8 (
  IN UINT8  Index,
  IN UINT8  Value
  )
{
  CmosWrite8Ex (Index, Value);
}

UINT8
EFIAPI
CmosReadByte (
  IN UINT8  Index
  )
{
  return CmosRead8 (Index);
}

VOID
EFIAPI
CmosWriteByte (
  IN UINT8  Index,
  IN UINT8  Value
  )
{
  CmosWrite8 (Index, Value);
}

UINT8
EFIAPI
CmosReadUpperByte (
  IN UINT8  Index
  )
{
  BOOLEAN  Enabled = SaveAndDisableInterrupts ();

  IoWrite8 (CMOS_UPPER_INDEX_PORT, Index);
  UINT8  Value = IoRead8 (CMOS_UPPER_DATA_PORT);
  if (Enabled) {
    SetInterruptState (TRUE);
  }

  return Value;
}

VOID
EFIAPI
CmosWriteUpperByte (
  IN UINT8  Index,
  IN UINT8  Value
  )
{
  BOOLEAN  Enabled = SaveAndDisableInterrupts ();

  IoWrite8 (CMOS_UPPER_INDEX_PORT, Index);
  IoWrite8 (CMOS_UPPER_DATA_PORT, Value);
  if (Enabled) {
    SetInterruptState (TRUE);
  }
}
