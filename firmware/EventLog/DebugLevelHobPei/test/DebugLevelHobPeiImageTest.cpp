// The DebugLevelHobPei host images of both variants, loaded the way the board
// model loads a PEIM, run against fake PEI services.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <Library/DebugLevelLib.h>

#include "FakeFirmwareServices.h"
#include "FakeHostBridge.h"

#include <cstring>
#include <string>

namespace {

using AttachFn = void (*) (const HOST_BRIDGE *);
using EntryFn  = EFI_STATUS (*) (void *, void *);

// Holds one loaded host image for the length of a test. A failed dlopen is recorded as a test
// failure and leaves Attach and Entry null, so the caller must check both before calling them.
// Code and data of the image, including the notify descriptor it registers, are usable only while
// this object lives.
struct HostImage {
  HostImage (const std::string &Name, int Variant)
  {
    std::string Path = std::string (FIRMWARE_HOST_IMAGE_DIR) + "/v" + std::to_string (Variant) + "/" + Name + ".so";
    Handle = dlopen (Path.c_str (), RTLD_NOW | RTLD_LOCAL);
    if (Handle == nullptr) {
      ADD_FAILURE () << "dlopen " << Path << ": " << dlerror ();
      return;
    }
    Attach = reinterpret_cast<AttachFn> (dlsym (Handle, "HostImageAttach"));
    Entry  = reinterpret_cast<EntryFn> (dlsym (Handle, "_ModuleEntryPoint"));
  }
  ~HostImage ()
  {
    if (Handle != nullptr) {
      dlclose (Handle);
    }
  }
  void     *Handle = nullptr;
  AttachFn Attach  = nullptr;
  EntryFn  Entry   = nullptr;
};

class DebugLevelHobPeiImage : public ::testing::TestWithParam<int> {};

TEST_P (DebugLevelHobPeiImage, EntryRegistersTheNotificationThatBuildsTheHob)
{
  const int      Variant = GetParam ();
  FakeHostBridge Bridge;
  fakefw::ResetPei ();
  fakefw::Pei &P = fakefw::GetPei ();
  // Both variables are present for either variant, so the mask found at the end shows which one
  // the image read: selector 2 in "Setup" gives 0x80000000, the "DebugMessageConfig" bytes give
  // 0x40.
  P.Variables.Set (u"Setup", gSystemConfigurationGuid, fakefw::SetupWithSelector (4248, 4007, 2));
  std::vector<uint8_t> Config (24, 0);
  Config[4] = 1;
  Config[9] = 1;   // informational
  P.Variables.Set (u"DebugMessageConfig", gDebugMaskHobGuid, Config);

  HostImage Image ("DebugLevelHobPei", Variant);
  ASSERT_NE (Image.Attach, nullptr);
  ASSERT_NE (Image.Entry, nullptr);
  Image.Attach (Bridge.Table ());
  ASSERT_EQ (Image.Entry (nullptr, &P.TablePointer), EFI_SUCCESS);
  ASSERT_EQ (P.Notifications.size (), 1u);
  EXPECT_TRUE (P.Hobs.GuidHobs (gDebugMaskHobGuid).empty ());   // nothing before the PPI

  EFI_PEI_NOTIFY_DESCRIPTOR *Notify = P.Notifications[0];
  // The test plays the PEI core here and calls the registered function by hand, as if the variable
  // PPI had just been installed.
  EXPECT_EQ (Notify->Notify (const_cast<EFI_PEI_SERVICES **> (&P.TablePointer), Notify, &P.VariablePpi), EFI_SUCCESS);

  auto Hobs = P.Hobs.GuidHobs (gDebugMaskHobGuid);
  ASSERT_EQ (Hobs.size (), 1u);
  EXPECT_EQ (Hobs[0]->Header.HobLength, 32);
  UINT32 Mask = 0;
  // The mask follows the 8-byte HOB header and the 16-byte GUID, hence offset 24; with the
  // reserved word after it the HOB is 32 bytes long.
  std::memcpy (&Mask, reinterpret_cast<const UINT8 *> (Hobs[0]) + 24, 4);
  EXPECT_EQ (Mask, Variant == 1 ? 0x80000000u : 0x40u);
}

INSTANTIATE_TEST_SUITE_P (BothVariants, DebugLevelHobPeiImage, ::testing::Values (1, 2));

} // namespace
