/** @file
  The region table an image may carry inside its BIOS version data: after
  "$ZAPCI" (between "$BVDT" and "$ENDOFBVDT") up to 254 entries of 10 bytes
  {Type, Start, Size, Attribute}, ended by type FFh. With UseBvdtRomMap it
  replaces the BIOS's ROM map (12h) as the source of the protected areas.
**/
#include <Uefi.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>

#include "FlashEngine.h"
#include "EngineHelpers.h"
#include "EngineLog.h"
#include "ZapciCalls.h"
#include "SecureFlash.h"

// Turns a region list found in a BIOS image into the protect area table, in two separate steps.
// The load step finds the list by its markers, proves that it ends inside the image and only then
// copies it into gBvdtRomMap. The map step works from that global alone, filters its rows by the
// functional switches and writes gProtectAreaTable, so a load has to come first. Both steps treat
// the end of a region as inclusive.
#define BVDT_START_MARKER_LENGTH  5
#define BVDT_END_MARKER_LENGTH    10
#define ZAPCI_TABLE_MARKER_LENGTH 6

// Stored by column: the same index in each array describes one region, and only the first Count
// rows are filled.
BVDT_ROM_MAP  gBvdtRomMap;

STATIC
VOID
ClearRows (
  VOID
  )
{
  ZeroMem (gBvdtRomMap.Type, sizeof (gBvdtRomMap.Type));
  ZeroMem (gBvdtRomMap.Start, sizeof (gBvdtRomMap.Start));
  ZeroMem (gBvdtRomMap.End, sizeof (gBvdtRomMap.End));
  ZeroMem (gBvdtRomMap.Attribute, sizeof (gBvdtRomMap.Attribute));
}

BOOLEAN
LoadZapciRegionTable (
  IN CONST UINT8  *Image,
  IN UINT32       ImageSize
  )
{
  CHAR8        Marker[BVDT_END_MARKER_LENGTH];
  UINT32       Bvdt;
  UINT32       End;
  UINT32       Table;
  UINT64       At;
  UINT32       Entries;
  UINT32       Count;
  CONST UINT8  *Entry;
  UINT32       Start;
  UINT32       Size;

  ClearRows ();
  if (Image == NULL) {
    return FALSE;
  }
  BuildSignature (Marker, "#BVDT", BVDT_START_MARKER_LENGTH);
  // Bvdt counts from the image start, while End and Table below count from Bvdt; the sums further
  // down rely on this.
  if (!FindMarker (Image, ImageSize, Marker, BVDT_START_MARKER_LENGTH, &Bvdt, NULL)) {
    return FALSE;
  }
  BuildSignature (Marker, "#ENDOFBVDT", BVDT_END_MARKER_LENGTH);
  if (!FindMarker (Image + Bvdt, ImageSize - Bvdt, Marker, BVDT_END_MARKER_LENGTH, &End, NULL)) {
    return FALSE;
  }
  BuildSignature (Marker, "#ZAPCI", ZAPCI_TABLE_MARKER_LENGTH);
  // Searching only the End bytes before the end marker keeps a table marker elsewhere in the image
  // from being taken.
  if (!FindMarker (Image + Bvdt, End, Marker, ZAPCI_TABLE_MARKER_LENGTH, &Table, NULL)) {
    return FALSE;
  }

  // The list is read from the file: it must end (type FFh, or 254 entries)
  // before the image does, or nothing of it is taken.
  At      = (UINT64)Bvdt + Table + ZAPCI_TABLE_MARKER_LENGTH;
  Entries = 0;
  // This pass only measures. With two entries before the FFh, At moves on by 20 bytes and Entries
  // becomes 2.
  while (Entries < BVDT_ROM_MAP_ROWS) {
    if (At >= ImageSize) {
      break;
    }
    if (Image[At] == ROM_MAP_TYPE_END) {
      break;
    }
    if (At + ZAPCI_REGION_ENTRY_SIZE > ImageSize) {
      break;
    }
    At += ZAPCI_REGION_ENTRY_SIZE;
    Entries++;
  }
  // A full list of 254 entries needs no FFh behind it; a shorter one must have stopped exactly on
  // that byte.
  if ((Entries < BVDT_ROM_MAP_ROWS) && ((At >= ImageSize) || (Image[At] != ROM_MAP_TYPE_END))) {
    ConsolePrint (u"Error: The region table of the image runs past the end of the image.\r\n");
    return FALSE;
  }

  gBvdtRomMap.Loaded = TRUE;
  Count              = 0;
  Entry              = Image + Bvdt + Table + ZAPCI_TABLE_MARKER_LENGTH;
  while (Entries-- > 0) {
    // Start and Size sit at the odd offsets 1 and 5, so they are copied out instead of read
    // through a pointer.
    CopyMem (&Start, Entry + 1, sizeof (Start));
    CopyMem (&Size, Entry + 5, sizeof (Size));
    // All-zero entries are left out and the rows close up, so Count can be lower than the number
    // of entries measured.
    if ((Start != 0) || (Size != 0)) {
      gBvdtRomMap.Type[Count]      = Entry[0];
      gBvdtRomMap.Start[Count]     = Start;
      // The end is the last byte of the region: Start 1000h with Size 1000h gives 1FFFh.
      gBvdtRomMap.End[Count]       = Start + Size - 1;
      gBvdtRomMap.Attribute[Count] = Entry[9];
      Count++;
    }
    Entry += ZAPCI_REGION_ENTRY_SIZE;
  }
  gBvdtRomMap.Count = Count;
  return TRUE;
}

BOOLEAN
GetPlatformRomMapBvdt (
  VOID
  )
{
  UINT32   Row;
  UINT32   Free;
  UINT8    Type;
  BOOLEAN  Record;

  TraceEnter (u"GetPlatformRomMapBvdt");
  // Leaves before the table is cleared, so gProtectAreaTable keeps what it held.
  if (g_sFunctionalSwitch.FlashAllWithProtectArea) {
    TraceExit (u"GetPlatformRomMapBvdt (Flash all with protect area)");
    return TRUE;
  }
  ZeroMem (&gProtectAreaTable, sizeof (gProtectAreaTable));
  if (g_sFunctionalSwitch.QueryBvdtMap) {
    ConsolePrint (u"        BVDT Protect/Private Region MAP\r\n");
  }
  // Counts apart from Row, so that rows passed over leave no gaps in the protect table.
  Free = 0;
  for (Row = 0; (Row < gBvdtRomMap.Count) && (Row < BVDT_ROM_MAP_ROWS); Row++) {
    Type = gBvdtRomMap.Type[Row];
    if (Type == ROM_MAP_TYPE_END) {
      break;
    }
    if (((gBvdtRomMap.Start[Row] == 0) && (gBvdtRomMap.End[Row] == 0)) || (gBvdtRomMap.End[Row] == gBvdtRomMap.Start[Row])) {
      continue;
    }
    // Private regions are recorded in every mode. Other types are recorded unless FlashAll is set,
    // and then the variable region still is when PreserveVariableRegion asks for it.
    Record = (BOOLEAN)((Type == ROM_MAP_TYPE_PRIVATE) || !g_sFunctionalSwitch.FlashAll ||
                       (g_sFunctionalSwitch.PreserveVariableRegion && (Type == ROM_MAP_TYPE_VARIABLE)));
    if (Record && (Free < PROTECT_AREA_ROWS)) {
      gProtectAreaTable.Start[Free] = gBvdtRomMap.Start[Row];
      gProtectAreaTable.End[Free]   = gBvdtRomMap.End[Row];
      Free++;
    }
    if (g_sFunctionalSwitch.QueryBvdtMap) {
      ConsolePrint (u"  TYPE: %2x  DESP: %13s  Addrss: %x  Size: %8x \r\n", (UINT32)Type, GetRomMapTypeName (Type),
                    gBvdtRomMap.Start[Row], gBvdtRomMap.End[Row] - gBvdtRomMap.Start[Row] + 1);
    }
  }
  TraceExit (u"GetPlatformRomMapBvdt");
  return TRUE;
}

BOOLEAN
IsBvdtRomMapLoaded (
  VOID
  )
{
  return gBvdtRomMap.Loaded;
}

VOID
ResetRegionTableState (
  VOID
  )
{
  // Unlike ClearRows this also zeroes Count and Loaded, so IsBvdtRomMapLoaded answers FALSE again.
  ZeroMem (&gBvdtRomMap, sizeof (gBvdtRomMap));
}
