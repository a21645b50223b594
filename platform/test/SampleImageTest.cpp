// Loads the sample module's host images the way the board model loads an
// image (dlopen, HostImageAttach, _ModuleEntryPoint) against the fake bridge.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "FakeBootServices.h"
#include "FakeHostBridge.h"
#include "FirmwareBuild.h"

#include <PiPei.h>

namespace {

using AttachFn = void (*) (const HOST_BRIDGE *);
using EntryFn  = EFI_STATUS (*) (void *, void *);

// Owns one loaded image for the length of a test. The tests declare it after the bridge and the
// boot services, so it is destroyed first and the image is unloaded while the objects it was given
// still exist. After a failed load all three members stay null, so a test asserts on them before
// calling through them.
struct HostImage {
  explicit HostImage (const std::string &Name, int Variant)
  {
    // Name "SampleDxe" with Variant 2 gives "/v2/SampleDxe.so" below the image directory.
    std::string  Path = std::string (FIRMWARE_HOST_IMAGE_DIR) + "/v" + std::to_string (Variant) + "/" + Name + ".so";
    // RTLD_LOCAL and a fresh handle per test: module globals start clean.
    Handle = dlopen (Path.c_str (), RTLD_NOW | RTLD_LOCAL);
    // A constructor cannot use the fatal ASSERT macros, which return from the function. The
    // failure is recorded here, and the caller's own assertion on a null member ends the test.
    if (Handle == nullptr) {
      ADD_FAILURE () << "dlopen " << Path << ": " << dlerror ();
      return;
    }
    Attach = reinterpret_cast<AttachFn> (dlsym (Handle, "HostImageAttach"));
    Entry  = reinterpret_cast<EntryFn> (dlsym (Handle, "_ModuleEntryPoint"));
  }
  ~HostImage ()
  {
    // Closing the handle invalidates Attach, Entry and every pointer into the image, such as the
    // Unload hook it registered.
    if (Handle != nullptr) {
      dlclose (Handle);
    }
  }
  void     *Handle = nullptr;
  AttachFn Attach  = nullptr;
  EntryFn  Entry   = nullptr;
};

// The parameter is the board variant, which picks the image directory and shows up in the POST
// code and the debug text.
class SampleDxeImage : public ::testing::TestWithParam<int> {};

TEST_P (SampleDxeImage, RunsConstructorsThenEntryAndUsesTheBoard)
{
  const int         Variant = GetParam ();
  FakeHostBridge    Bridge;
  FakeBootServices  Services (Bridge);
  Bridge.SetIoRead (0x61, 0x20);

  HostImage  Image ("SampleDxe", Variant);
  ASSERT_NE (Image.Attach, nullptr);
  ASSERT_NE (Image.Entry, nullptr);
  Image.Attach (Bridge.Table ());
  EXPECT_EQ (Image.Entry (Services.ImageHandle (), Services.SystemTable ()), EFI_SUCCESS);

  // The POST code names the variant; the pool buffer was given back.
  const auto  Writes = Bridge.IoWrites ();
  ASSERT_EQ (Writes.size (), 1u);
  EXPECT_EQ (Writes[0].Address, 0x80u);
  // Variant 1 writes 0xA1 and variant 2 writes 0xA2.
  EXPECT_EQ (Writes[0].Value, 0xA0u + Variant);
  EXPECT_EQ (Services.LivePoolAllocations (), 0u);

  // The order of the constructors shows in the debug output (none in release builds).
  SKIP_WITHOUT_DEBUG_OUTPUT ();
  const std::string  Log = Bridge.DebugLines ();
  const auto         Counter = Log.find ("SampleCounterLib constructor\n");
  const auto         Upper   = Log.find ("SampleLib constructor (after 1)\n");
  const auto         Entry   = Log.find ("SampleDxe: board variant " + std::to_string (Variant) + ", 2 libraries constructed\n");
  // find gives npos, the largest size_t, for a missing line. Without these assertions a missing
  // later line would still satisfy the order checks below.
  ASSERT_NE (Counter, std::string::npos) << Log;
  ASSERT_NE (Upper, std::string::npos) << Log;
  ASSERT_NE (Entry, std::string::npos) << Log;
  EXPECT_LT (Counter, Upper);
  EXPECT_LT (Upper, Entry);
  // The text is matched only up to the 0x, as the buffer address is not fixed.
  EXPECT_NE (Log.find ("SampleDxe: port 0x61 = 0x20, buffer at 0x"), std::string::npos) << Log;
  EXPECT_EQ (Log.find ("destructor"), std::string::npos) << "destructors run only on failure or unload";
  // The searches above match a bare LF in DebugLines, so the CR has to be looked for in the raw
  // text from Debug.
  EXPECT_TRUE (Bridge.Debug ().find ("\r\n") != std::string::npos) << "line ends are written as CR LF";
}

TEST_P (SampleDxeImage, FailedEntryRunsDestructorsInReverseOrder)
{
  FakeHostBridge    Bridge;
  FakeBootServices  Services (Bridge);
  // All ones is what the module takes for a floating port, so its entry fails after the
  // constructors have already run.
  Bridge.SetIoRead (0x61, 0xFF);

  HostImage  Image ("SampleDxe", GetParam ());
  ASSERT_NE (Image.Entry, nullptr);
  Image.Attach (Bridge.Table ());
  EXPECT_EQ (Image.Entry (Services.ImageHandle (), Services.SystemTable ()), EFI_DEVICE_ERROR);

  SKIP_WITHOUT_DEBUG_OUTPUT ();
  const std::string  Log = Bridge.DebugLines ();
  EXPECT_NE (Log.find ("SampleDxe: port 0x61 floats: Device Error\n"), std::string::npos) << Log;
  const auto  Upper = Log.find ("SampleLib destructor\n");
  const auto  Lower = Log.find ("SampleCounterLib destructor\n");
  ASSERT_NE (Upper, std::string::npos) << Log;
  ASSERT_NE (Lower, std::string::npos) << Log;
  // Teardown mirrors construction: SampleLib was constructed after SampleCounterLib, so it has to
  // go first.
  EXPECT_LT (Upper, Lower);
}

TEST_P (SampleDxeImage, UnloadHookIsRegisteredAndRunsDestructors)
{
  FakeHostBridge    Bridge;
  FakeBootServices  Services (Bridge);
  Bridge.SetIoRead (0x61, 0x00);

  HostImage  Image ("SampleDxe", GetParam ());
  ASSERT_NE (Image.Entry, nullptr);
  Image.Attach (Bridge.Table ());
  ASSERT_EQ (Image.Entry (Services.ImageHandle (), Services.SystemTable ()), EFI_SUCCESS);
  ASSERT_NE (Services.LoadedImage ()->Unload, nullptr);

  // Dropping the entry's output lets the comparison below be exact, so an extra, missing or
  // reordered line fails.
  Bridge.ClearDebug ();
  EXPECT_EQ (Services.LoadedImage ()->Unload (Services.ImageHandle ()), EFI_SUCCESS);
  SKIP_WITHOUT_DEBUG_OUTPUT ();
  EXPECT_EQ (Bridge.DebugLines (), "SampleDxe: unload\nSampleLib destructor\nSampleCounterLib destructor\n");
}

TEST_P (SampleDxeImage, BoardCanUnwindARunningImage)
{
  // A reset is modelled by the board throwing out of a bridge call; the
  // exception must cross the image's firmware frames intact.
  struct BoardReset {
    // The value is checked in the handler to show that the exception object arrives unchanged, not
    // just that something was thrown.
    int Kind;
  };
  FakeHostBridge    Bridge;
  FakeBootServices  Services (Bridge);
  Bridge.OnIoRead = [] (uint16_t Port, uint8_t) -> uint64_t {
    if (Port == 0x61) {
      throw BoardReset{ 6 };
    }
    return 0;
  };
  HostImage  Image ("SampleDxe", GetParam ());
  ASSERT_NE (Image.Entry, nullptr);
  Image.Attach (Bridge.Table ());
  try {
    Image.Entry (Services.ImageHandle (), Services.SystemTable ());
    // Reached only when the entry returns normally, which means the throw never happened or was
    // swallowed on the way.
    ADD_FAILURE () << "the reset did not unwind the image";
  } catch (const BoardReset &Reset) {
    EXPECT_EQ (Reset.Kind, 6);
  }
}

INSTANTIATE_TEST_SUITE_P (BothVariants, SampleDxeImage, ::testing::Values (1, 2));

// Unlike the driver above, which stays resident after success, an application is finished when its
// entry returns, so its destructors run even then.
TEST (SampleAppImage, ApplicationRunsDestructorsAfterSuccess)
{
  FakeHostBridge    Bridge;
  FakeBootServices  Services (Bridge);
  Bridge.SetIoRead (0x61, 0x10);

  HostImage  Image ("SampleApp", 1);
  ASSERT_NE (Image.Entry, nullptr);
  Image.Attach (Bridge.Table ());
  EXPECT_EQ (Image.Entry (Services.ImageHandle (), Services.SystemTable ()), EFI_SUCCESS);
  EXPECT_DEBUG_TRACE (Bridge.DebugLines (), "SampleCounterLib destructor\n");
}

//
// A PEI services table with just AllocatePool, carved from the fake arena.
//
FakeHostBridge  *gPeiBridge = nullptr;

// The service gets no context argument for the bridge, so it relies on gPeiBridge being set before
// the entry runs. Each call returns the start of the arena, so it serves one live buffer at a
// time.
EFI_STATUS EFIAPI FakePeiAllocatePool (CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer)
{
  *Buffer = gPeiBridge->At (gPeiBridge->ArenaBase (), Size);
  return EFI_SUCCESS;
}

TEST (SamplePeiImage, EntryUsesPeiServicesInBothVariants)
{
  for (int Variant : { 1, 2 }) {
    FakeHostBridge    Bridge;
    gPeiBridge = &Bridge;
    EFI_PEI_SERVICES  Services{};
    Services.AllocatePool = FakePeiAllocatePool;
    // PEI code receives a pointer to the pointer to the services table, hence this extra variable
    // whose address is passed to the entry.
    const EFI_PEI_SERVICES  *ServicesPointer = &Services;
    Bridge.SetIoRead (0x61, 0x42);

    HostImage  Image ("SamplePei", Variant);
    ASSERT_NE (Image.Entry, nullptr);
    Image.Attach (Bridge.Table ());
    EXPECT_EQ (Image.Entry (nullptr, &ServicesPointer), EFI_SUCCESS);
    EXPECT_DEBUG_TRACE (Bridge.DebugLines (), "SamplePei: board variant " + std::to_string (Variant) + "\n");
    EXPECT_DEBUG_TRACE (Bridge.DebugLines (), "SamplePei: port 0x61 = 0x42\n");
    // 68074828748 * 1066 + 193 gives back 72567767445561. Dividend and quotient both exceed 32
    // bits, so arithmetic cut to 32 bits would show here.
    EXPECT_DEBUG_TRACE (Bridge.DebugLines (), "SamplePei: 72567767445561 / 1066 = 68074828748 rem 193\n");
    gPeiBridge = nullptr;
  }
}

TEST (HostImage, ExportsOnlyTheTwoEntryPoints)
{
  HostImage  Image ("SampleDxe", 1);
  // On glibc a null handle means RTLD_DEFAULT, so the lookups below would search the test program
  // instead of the image.
  ASSERT_NE (Image.Handle, nullptr);
  EXPECT_EQ (dlsym (Image.Handle, "SampleDxeEntry"), nullptr);
  EXPECT_EQ (dlsym (Image.Handle, "gBS"), nullptr);
  EXPECT_EQ (dlsym (Image.Handle, "HostBridgeGet"), nullptr);
}

// EXPECT_DEATH runs the block in a child process, so the abort does not end the test run, and
// matches the message against the child's stderr.
TEST (HostImage, ImageWithoutBridgeStopsWithAClearMessage)
{
  HostImage  Image ("SampleApp", 2);
  ASSERT_NE (Image.Entry, nullptr);
  // No HostImageAttach: the first hardware access aborts with a message.
  EXPECT_DEATH (
    {
      static uint64_t          Handle = 0;
      static EFI_BOOT_SERVICES Bs{};
      static EFI_SYSTEM_TABLE  St{};
      St.BootServices = &Bs;
      Image.Entry (&Handle, &St);
    },
    "no host bridge is installed");
}

}  // namespace
