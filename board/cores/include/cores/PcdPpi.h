// The PCD service as firmware reaches it: one table of functions (the same
// members in PEI as a PPI and in DXE/SMM as a protocol), by token number for
// dynamic settings and by token space and number for dynamic-ex ones.
#pragma once

#include <Uefi.h>

namespace cores {
class PcdDatabase;
}

// The table itself is the platform's (Protocol/PcdProtocols.h): PCD_PPI and
// PCD_PROTOCOL are one layout.
#include <Protocol/PcdProtocols.h>

typedef PCD_PROTOCOL_CALLBACK PCD_CALLBACK;

namespace cores {
inline EFI_GUID kPcdPpiGuid = PCD_PPI_GUID;
inline EFI_GUID kPcdProtocolGuid = PCD_PROTOCOL_GUID;
inline EFI_GUID kPiPcdPpiGuid = EFI_PEI_PCD_PPI_GUID;
inline EFI_GUID kPiPcdProtocolGuid = EFI_PCD_PROTOCOL_GUID;
// Fills a table whose functions serve `db` (one database per board run).
void FillPcdInterface(PCD_PPI* table, PcdDatabase* db);
// The PI table (every member takes the token space; NULL is the default
// space) over the same database.
void FillPiPcdInterface(EFI_PEI_PCD_PPI* table, PcdDatabase* db);
}
