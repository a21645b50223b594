/** @file
  S3 boot-script save library, DXE instance: every entry goes to the boot's
  one table; once the table is closed (end of DXE) entries are refused.
**/
#include "S3BootScriptLibInternal.h"

BOOT_SCRIPT_TABLE_HEADER *
S3BootScriptTableFor (
  UINTN          Length,
  UINT16         OpCode,
  RETURN_STATUS  *Status
  )
{
  return S3BootScriptBootTableFor (Length, OpCode, Status);
}
