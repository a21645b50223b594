// First-variant BVDT location: the fixed flash address read through the
// physical-address seam of the fake bridge.
#include <gtest/gtest.h>

#include <Library/BvdtLib.h>

#include <FakeHostBridge.h>

#include "BvdtBuilder.h"

#include <cstring>

namespace {

TEST (BvdtLocateFixed, RunningTableAtTheFixedAddress)
{
  FakeHostBridge Bridge (0xFF000000ull, 0x01000000ull);   // the top 16 MiB below 4 GiB
  bvdt::Fields     Fields;
  Fields.BiosVersion = "R1.00.0001";
  Fields.ProductName = "Board";
  Fields.CcbVersion  = "5.3";
  Fields.ReleaseDate = bvdt::Date{ 2026, 12, 24 };
  const auto Table = bvdt::Build (Fields);
  std::memcpy (Bridge.At (BVDT_V1_ADDRESS, Table.size ()), Table.data (), Table.size ());

  const UINT8 *Where = nullptr;
  UINTN        Size  = 0;
  ASSERT_EQ (BvdtLocateTable (&Where, &Size), EFI_SUCCESS);
  EXPECT_EQ (Where, Bridge.At (BVDT_V1_ADDRESS));
  EXPECT_EQ (Size, 0x200u);

  CHAR16 Buffer[32];
  UINTN  Length = 32;
  ASSERT_EQ (BvdtReadField (BvdtReleaseDate, &Length, Buffer), EFI_SUCCESS);
  EXPECT_EQ (std::u16string (Buffer), u"12/24/2026");

  // Erased flash at the address: no table.
  std::memset (Bridge.At (BVDT_V1_ADDRESS, 0x200), 0xFF, 0x200);
  Length = 32;
  EXPECT_EQ (BvdtReadField (BvdtBiosVersion, &Length, Buffer), EFI_NOT_FOUND);
}

} // namespace
