// Debug mask mapping: Setup selector and "DebugMessageConfig", and the HOB
// acceptance rule.
#include <gtest/gtest.h>

#include <Library/DebugLevelLib.h>

#include <cstring>
#include <vector>

namespace {

// Selectors 0 to 4 have a mapping; any larger value, tested with 5, 7 and 255, gives the same mask
// as 0.
TEST (DebugLevelMap, SetupSelectorToMask)
{
  struct { UINT8 Selector; UINT32 Mask; } kCases[] = {
    { 0, 0x40000000 }, { 1, 0x40 }, { 2, 0x80000000 }, { 3, 0x2 }, { 4, 0xFFFFFFCF },
    { 5, 0x40000000 }, { 7, 0x40000000 }, { 255, 0x40000000 },
  };
  for (const auto &Case : kCases) {
    EXPECT_EQ (DebugLevelToPrintMask (Case.Selector), Case.Mask) << (int)Case.Selector;
  }
}

// Builds a config with all bytes zero except those named. EnabledBytes holds offsets into the
// structure, so the tests check its byte layout as well as its fields.
DEBUG_MESSAGE_CONFIG Config (UINT8 Preset, UINT8 Custom, std::initializer_list<int> EnabledBytes)
{
  DEBUG_MESSAGE_CONFIG Value;
  std::memset (&Value, 0, sizeof (Value));
  Value.Preset = Preset;
  Value.Custom = Custom;
  for (int Byte : EnabledBytes) {
    reinterpret_cast<UINT8 *> (&Value)[Byte] = 1;
  }
  return Value;
}

TEST (DebugLevelMap, DebugMessageConfigToMask)
{
  // Any nonzero Custom, such as 0xFF, switches to the custom bytes and ignores the preset: preset
  // 3 with bytes 9 and 21 gives 0x80000040 without the 0x2 of the preset. Only bytes 5 to 21
  // count, and 0x807B55CF is the OR of all their levels.
  struct { const char *Label; DEBUG_MESSAGE_CONFIG Value; UINT32 Default; UINT32 Mask; } kCases[] = {
    { "preset 0 is the default",   Config (0, 0, {}), 0x40000000, 0x40000000 },
    { "preset 1",                  Config (1, 0, {}), 0x40000000, 0x40 },
    { "preset 2",                  Config (2, 0, {}), 0x40000000, 0x80000000 },
    { "preset 3",                  Config (3, 0, {}), 0x40000000, 0x2 },
    { "preset 4",                  Config (4, 0, {}), 0x40000000, 0xFFFFFFCF },
    { "preset 5 silences",         Config (5, 0, {}), 0x40000000, 0 },
    { "preset 7 silences",         Config (7, 0, {}), 0x40000000, 0 },
    { "custom errors only",        Config (0, 1, { 21 }), 0x40000000, 0x80000000 },
    { "custom bytes 9 and 21",     Config (3, 1, { 9, 21 }), 0x40000000, 0x80000040 },
    { "custom nothing enabled",    Config (4, 1, {}), 0x40000000, 0 },
    { "custom every byte",         Config (0, 0xFF, { 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21 }),
                                   0x40000000, 0x807B55CF },
    { "custom ignores other bytes", Config (0, 1, { 1, 2, 3, 22, 23 }), 0x40000000, 0 },
  };
  for (const auto &Case : kCases) {
    EXPECT_EQ (DebugMessageConfigToPrintMask (&Case.Value, Case.Default), Case.Mask) << Case.Label;
  }
  // Without a config the caller's default is returned.
  EXPECT_EQ (DebugMessageConfigToPrintMask (nullptr, 0x40000000), 0x40000000u);
}

TEST (DebugLevelMap, EachCustomByteSelectsItsLevel)
{
  // Index 0 belongs to byte 5 and index 16 to byte 21. Byte 9 is index 4 and gives 0x40, for
  // example. The levels skip bits, so the mask cannot be computed by shifting the index.
  const UINT32 kLevels[17] = { 0x1, 0x2, 0x4, 0x8, 0x40, 0x80, 0x100, 0x400, 0x1000, 0x4000,
                               0x10000, 0x20000, 0x80000, 0x100000, 0x200000, 0x400000, 0x80000000 };
  for (int Index = 0; Index < 17; Index++) {
    auto Value = Config (0, 1, { 5 + Index });
    EXPECT_EQ (DebugMessageConfigToPrintMask (&Value, 0x40000000), kLevels[Index]) << Index;
  }
}

TEST (DebugLevelMap, HobAcceptedOnlyWhenWellFormed)
{
  DEBUG_MASK_HOB Hob{};
  Hob.HobType   = 4;
  Hob.HobLength = 32;
  Hob.Name      = gDebugMaskHobGuid;
  Hob.DebugMask = 0x80000040;

  UINT32 Mask = 0;
  EXPECT_TRUE (DebugMaskFromHob (&Hob, &Mask));
  EXPECT_EQ (Mask, 0x80000040u);

  // The length has to be exactly 32. Even 28, which has room for the mask, is refused.
  for (UINT16 Length : { 24, 28, 40, 0xFFFF }) {
    DEBUG_MASK_HOB Bad = Hob;
    Bad.HobLength = Length;
    // The marker value 7 shows that a refused HOB leaves the output untouched.
    Mask = 7;
    EXPECT_FALSE (DebugMaskFromHob (&Bad, &Mask)) << Length;
    EXPECT_EQ (Mask, 7u);
  }
  DEBUG_MASK_HOB Foreign = Hob;
  // One flipped bit in the GUID is enough for the HOB to be foreign.
  Foreign.Name.Data1 ^= 1;
  EXPECT_FALSE (DebugMaskFromHob (&Foreign, &Mask));
  EXPECT_FALSE (DebugMaskFromHob (nullptr, &Mask));
  EXPECT_FALSE (DebugMaskFromHob (&Hob, nullptr));
}

// A HOB list built in a buffer: generic HOBs, GUID HOBs and the end HOB.
class HobListBuilder {
public:
  // Appends a zero-filled HOB. The recorded length is kept as given, but at least 8 bytes are
  // stored so that the header fits; a recorded length of 0 thus still lets further HOBs follow in
  // the buffer.
  HobListBuilder &Generic (UINT16 Type, UINT16 Length)
  {
    size_t At = Bytes.size ();
    Bytes.resize (At + (Length < 8 ? 8 : Length), 0);
    std::memcpy (&Bytes[At], &Type, 2);
    std::memcpy (&Bytes[At + 2], &Length, 2);
    return *this;
  }
  // Length must be at least 24 for the GUID to fit. The mask is written only from 28 up, where all
  // of its 4 bytes lie inside the HOB.
  HobListBuilder &Guid (const EFI_GUID &Name, UINT16 Length, UINT32 Mask)
  {
    size_t At = Bytes.size ();
    Generic (4, Length);
    std::memcpy (&Bytes[At + 8], &Name, 16);
    if (Length >= 28) {
      std::memcpy (&Bytes[At + 24], &Mask, 4);
    }
    return *this;
  }
  HobListBuilder &End () { return Generic (0xFFFF, 8); }
  std::vector<uint8_t> Bytes;
};

TEST (DebugLevelMap, HobListWalk)
{
  EFI_GUID Other = gDebugMaskHobGuid;
  // Only the last GUID byte differs, so a comparison that stops early would take the wrong HOB.
  Other.Data4[7] ^= 0xFF;

  // The first HOB with the right GUID decides, even when it is malformed and a good one follows.
  // The walk ends at the end HOB, and also at a length of 0, since advancing by 0 would never
  // leave that HOB.
  struct { const char *Label; std::vector<uint8_t> List; bool Found; UINT32 Mask; } kCases[] = {
    { "after other HOBs",
      HobListBuilder ().Generic (1, 56).Generic (3, 48).Guid (Other, 32, 1).Guid (gDebugMaskHobGuid, 32, 0x80000000).End ().Bytes,
      true, 0x80000000 },
    { "first of two decides",
      HobListBuilder ().Guid (gDebugMaskHobGuid, 32, 0x40).Guid (gDebugMaskHobGuid, 32, 0x2).End ().Bytes, true, 0x40 },
    { "first of two malformed",
      HobListBuilder ().Guid (gDebugMaskHobGuid, 40, 0x40).Guid (gDebugMaskHobGuid, 32, 0x2).End ().Bytes, false, 0 },
    { "absent", HobListBuilder ().Generic (1, 56).Guid (Other, 32, 1).End ().Bytes, false, 0 },
    { "not past the end HOB", HobListBuilder ().End ().Guid (gDebugMaskHobGuid, 32, 0x40).End ().Bytes, false, 0 },
    { "zero-length HOB stops the walk", HobListBuilder ().Generic (1, 0).Guid (gDebugMaskHobGuid, 32, 0x40).End ().Bytes, false, 0 },
  };
  for (const auto &Case : kCases) {
    UINT32 Mask = 0;
    EXPECT_EQ (DebugMaskFindInHobList (Case.List.data (), &Mask), Case.Found) << Case.Label;
    // The mask in the table has meaning only for lists where a HOB is found.
    if (Case.Found) {
      EXPECT_EQ (Mask, Case.Mask) << Case.Label;
    }
  }
  UINT32 Mask;
  EXPECT_FALSE (DebugMaskFindInHobList (nullptr, &Mask));
}

} // namespace
