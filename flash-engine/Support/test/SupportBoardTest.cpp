// Support services on a booted board: the wake-up alarm through the
// board's CMOS/RTC and PM1 registers (found through the board's ACPI
// tables), the OEM password gate against the BIOS's dispatcher, and the
// copy of a secure image on the volume the engine chooses among the board's
// file systems.
#include <gtest/gtest.h>

#include <board/board.h>
#include <board/devices/cmos.h>
#include <board/devices/pm.h>

#include <Protocol/DevicePath.h>
#include <Library/UefiBootServicesTableLib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "DispatcherBoard.h"
#include "cores/Console.h"
#include "cores/DxeCore.h"
#include "cores/HostFileSystem.h"

#include "EngineLog.h"
#include "FunctionalSwitch.h"
#include "CommandLine.h"
#include "ZapciCalls.h"
#include "EngineSupport.h"

namespace {

namespace fs = std::filesystem;
using Ready = zapcitest::DispatcherBoard;

// The flash covers 0xFF000000 to 0xFF0FFFFF, 1 MB.
constexpr uint32_t kFlashBase = 0xFF000000;
constexpr uint32_t kFlashSize = 0x00100000;

// A board whose flash is all 0xFF and described by a single region entry covering it whole. Only
// the password tests pass a Config of their own; the others take the default.
zapcitest::DispatcherBoardSetup BoardSetup (const standin::ZapciConfig &Config = {})
{
  FW_BLOCK_REGION_ENTRY Bios {};
  Bios.Type = 0;
  Bios.Base = kFlashBase;
  Bios.Size = kFlashSize;
  return { kFlashBase, std::vector<uint8_t> (kFlashSize, 0xFF), { Bios }, Config };
}

// ---------------------------------------------------------------------------
// Wake-up alarm
// ---------------------------------------------------------------------------

struct AlarmCase {
  // Start time, delay in seconds and the alarm bytes expected from them. The bytes are listed as
  // second, minute, hour, the reverse of the start time.
  const char *Name;
  int Hour, Minute, Second;
  uint32_t Seconds;
  uint8_t AlarmSecond, AlarmMinute, AlarmHour;   // BCD
};

class AlarmBoardTest : public ::testing::TestWithParam<AlarmCase> {};

TEST_P (AlarmBoardTest, AlarmIsSetInBcdAndItsWakeEventArmed)
{
  const auto &C = GetParam ();
  zapcitest::RunOnDispatcherBoard (BoardSetup (), [&] (Ready &R) {
    board::CmosRtc &Cmos = R.Board ().cmos ();
    board::PmBlock &Pm   = R.Board ().pm ();
    // The date is arbitrary but fixed, so the result does not depend on the host's clock.
    // PastMidnight also moves on to the next day.
    Cmos.SetTime (board::RtcToEpoch ({ 2026, 12, 17, C.Hour, C.Minute, C.Second }));
    // A status bit left pending would count as a wake event as soon as it is enabled, so the test
    // plants one and later expects it to be gone.
    Pm.Poke (board::pm::kPm1Sts, 2, board::pm::kPm1StsRtc);   // an old RTC event pending
    // Read before the call, so that the check below can tell the bits that must change from those
    // that must be kept.
    const uint8_t RegisterB = Cmos.standard (board::CmosRtc::kRegB);

    ASSERT_TRUE (SetAutoWakeupAlarm (C.Seconds));

    // 0x01, 0x03 and 0x05 are the RTC's alarm bytes; the even indexes between them hold the
    // running time. For PastMidnight, 23:59:30 plus 120 seconds is 00:01:30, giving 0x30, 0x01 and
    // 0x00.
    EXPECT_EQ (Cmos.standard (0x01), C.AlarmSecond);
    EXPECT_EQ (Cmos.standard (0x03), C.AlarmMinute);
    EXPECT_EQ (Cmos.standard (0x05), C.AlarmHour);
    // Updates running again, alarm interrupt enabled, the rest kept.
    EXPECT_EQ (Cmos.standard (board::CmosRtc::kRegB), static_cast<uint8_t> ((RegisterB & ~0x80) | 0x20));
    // The RTC bit has the same position in the PM1 enable and status registers, so the status mask
    // serves for both.
    EXPECT_NE (Pm.Peek (board::pm::kPm1En, 2) & board::pm::kPm1StsRtc, 0u) << "RTC_EN";
    EXPECT_EQ (Pm.Peek (board::pm::kPm1Sts, 2) & board::pm::kPm1StsRtc, 0u) << "old RTC event cleared";

    // The clock reaches the alarm exactly when asked.
    auto AlarmFlag = [&] { return (ReadCmos8 (board::CmosRtc::kRegC) & 0x20) != 0; };
    (void)AlarmFlag ();
    // Register C clears when read, and the read just above has emptied it, so a flag seen from
    // here on is new. The clock takes nanoseconds: for 120 seconds it first advances 119, where no
    // alarm may show, and then the last one. The ULL factor keeps the product in 64 bits.
    R.Board ().clock ().Advance ((C.Seconds - 1) * 1000000000ULL);
    EXPECT_FALSE (AlarmFlag ());
    R.Board ().clock ().Advance (1000000000ULL);
    EXPECT_TRUE (AlarmFlag ());
  });
}

// HoursCarry goes through every carry: 9:45:50 plus 3:20:15 gives 65 seconds, so 05 carry 1, then
// 66 minutes, so 06 carry 1, then 13 hours, stored as BCD 0x13 in 24-hour form.
INSTANTIATE_TEST_SUITE_P (
  Times, AlarmBoardTest,
  ::testing::Values (AlarmCase { "PastMidnight", 23, 59, 30, 120, 0x30, 0x01, 0x00 },
                     AlarmCase { "WithinTheMinute", 0, 0, 0, 59, 0x59, 0x00, 0x00 },
                     AlarmCase { "HoursCarry", 9, 45, 50, 3 * 3600 + 20 * 60 + 15, 0x05, 0x06, 0x13 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST (CmosBoardTest, IndexByteIsWrittenUnchanged)
{
  zapcitest::RunOnDispatcherBoard (BoardSetup (), [&] (Ready &R) {
    WriteCmos8 (0x40, 0xA5);
    EXPECT_EQ (R.Board ().cmos ().standard (0x40), 0xA5);
    EXPECT_EQ (ReadCmos8 (0x40), 0xA5);
    // Bit 7 of the index is the NMI mask: it goes to the port as given.
    WriteCmos8 (0xC1, 0x5A);
    // 0xC1 is 0x80 + 0x41: bit 7 disables the NMI and the low seven bits select the cell. The
    // value is therefore found at 0x41.
    EXPECT_TRUE (R.Board ().cmos ().nmi_disabled ());
    EXPECT_EQ (R.Board ().cmos ().standard (0x41), 0x5A);
  });
}

// ---------------------------------------------------------------------------
// OEM password against the BIOS
// ---------------------------------------------------------------------------

struct OemBoardCase {
  // CommandLine is the password given at start, Typed the keys that follow on the console, and
  // Checks the number of tries expected to reach the BIOS.
  const char *Name;
  std::string CommandLine;
  std::u16string Typed;
  bool Result;
  size_t Checks;
};

class OemPasswordBoardTest : public ::testing::TestWithParam<OemBoardCase> {};

TEST_P (OemPasswordBoardTest, DispatcherChecksThePassword)
{
  const auto &C = GetParam ();
  standin::ZapciConfig Config;
  Config.admin_password              = "Adm1n";
  Config.power_on_password_installed = true;
  zapcitest::RunOnDispatcherBoard (BoardSetup (Config), [&] (Ready &R) {
    // This must come first: it stores the SMI command port that the register calls go out on, and
    // until then that port is 0.
    ASSERT_TRUE (FindSMICommadPort ());
    SetVendorId (0x17AA);
    // The texts used here are shorter than the limit, so strncpy fills the rest with zeros and the
    // copy is terminated.
    std::strncpy (g_sFunctionalSwitch.PasswordText, C.CommandLine.c_str (), PASSWORD_TEXT_LENGTH - 1);
    // The keys are queued beforehand because CheckOemPassword reads them inside the one call
    // below.
    R.Ctx.dxe->ConsoleDevice ().PushText (C.Typed);
    // Drops the calls made so far, so that only those of CheckOemPassword are counted.
    R.Zapci.ClearCalls ();

    EXPECT_EQ (CheckOemPassword () != FALSE, C.Result);

    size_t Checks = 0;
    for (const auto &Call : R.Zapci.Calls ()) {
      // Only password calls with function 1 and 5 in the low byte of EBX count as a check.
      // CallOemPasswordSmi passes the request's Argument in EBX; other calls in the list are left
      // out.
      Checks += (Call.oem_password && Call.function == 1 && (Call.in.ebx & 0xFF) == 5) ? 1 : 0;
    }
    EXPECT_EQ (Checks, C.Checks);
    // The clear text has to be gone from the settings after success and after failure alike.
    EXPECT_EQ (std::string (g_sFunctionalSwitch.PasswordText), "");
    const std::string Screen = R.Ctx.dxe->ConsoleDevice ().Transcript ();
    EXPECT_EQ (Screen.find ("Adm1n"), std::string::npos) << "never shown";
  });
}

// The command-line password counts as the first try. In ThreeWrongLocksOut, "guess" is followed by
// the typed "x" and "y", each ended by a carriage return, which makes three checks and then FALSE.
INSTANTIATE_TEST_SUITE_P (
  Tries, OemPasswordBoardTest,
  ::testing::Values (OemBoardCase { "RightOnTheCommandLine", "Adm1n", u"", true, 1 },
                     OemBoardCase { "WrongThenRight", "guess", u"Adm1n\r", true, 2 },
                     OemBoardCase { "ThreeWrongLocksOut", "guess", u"x\ry\r", false, 3 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

// ---------------------------------------------------------------------------
// Copy on the EFI system partition
// ---------------------------------------------------------------------------

enum class Bus { Emmc, Sata, Usb, Plain };

// Appends one device path node: type, subtype, the length as two bytes with the low one first,
// then zeros. Length includes this 4-byte header, so it must be at least 4. A length of 42 gives
// 2A 00 and 38 zero bytes.
void Node (std::vector<uint8_t> &Path, uint8_t Type, uint8_t SubType, size_t Length)
{
  Path.push_back (Type);
  Path.push_back (SubType);
  Path.push_back (static_cast<uint8_t> (Length));
  Path.push_back (static_cast<uint8_t> (Length >> 8));
  Path.resize (Path.size () + Length - 4, 0);
}

// Builds PCI, bus, hard-drive and end nodes in that order. The volumes differ only in the bus
// node, so that node alone can decide the engine's choice.
std::vector<uint8_t> DevicePath (Bus B)
{
  std::vector<uint8_t> Path;
  Node (Path, HARDWARE_DEVICE_PATH, HW_PCI_DP, 6);
  switch (B) {
    // An eMMC volume is marked by a hardware controller node, whereas SATA and USB have messaging
    // nodes.
    case Bus::Emmc: Node (Path, HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, 8); break;
    case Bus::Sata: Node (Path, MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10); break;
    case Bus::Usb: Node (Path, MESSAGING_DEVICE_PATH, MSG_USB_DP, 6); break;
    case Bus::Plain: break;
  }
  Node (Path, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, 42);
  Node (Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4);
  return Path;
}

// File systems of the board, each on its own folder and device path.
class Volumes {
 public:
  // The process id keeps test processes running side by side apart, and the counter does the same
  // for several sets within one process.
  Volumes (cores::DxeCore &Dxe, const std::vector<Bus> &List, bool ReadOnly = false) : Base (fs::temp_directory_path () / ("esp-" + std::to_string (::getpid ()) + "-" + std::to_string (Counter++)))
  {
    for (size_t I = 0; I < List.size (); I++) {
      auto V = std::make_unique<cores::HostVolume> (Dxe, Base / std::to_string (I), u"vol", ReadOnly);
      // A Plain volume keeps the device path that came with it, so none of the bus nodes above is
      // added to it.
      if (List[I] != Bus::Plain) {
        // The protocol database keeps the pointer and not a copy, so the bytes have to stay in
        // Paths as long as the volume exists. When Paths grows, the inner vectors are moved and
        // their data stays where it is.
        Paths.push_back (DevicePath (List[I]));
        VOID *Old = nullptr;
        // ReinstallProtocolInterface replaces an interface only when given the one now installed,
        // so that is looked up first.
        EXPECT_EQ (gBS->HandleProtocol (V->Handle (), &gEfiDevicePathProtocolGuid, &Old), EFI_SUCCESS);
        EXPECT_EQ (gBS->ReinstallProtocolInterface (V->Handle (), &gEfiDevicePathProtocolGuid, Old, Paths.back ().data ()),
                   EFI_SUCCESS);
      }
      List_.push_back (std::move (V));
    }
  }
  ~Volumes ()
  {
    // The volumes go first, before the folders under them are removed and while the device paths
    // they refer to still exist. The error code form of remove_all keeps a failed clean-up from
    // throwing out of the destructor.
    List_.clear ();
    std::error_code Error;
    fs::remove_all (Base, Error);
  }
  fs::path Root (size_t I) const { return Base / std::to_string (I); }
  fs::path Copy (size_t I) const { return Root (I) / "EFI" / "Tamrik" / "qsflash.bin"; }
  std::vector<uint8_t> Read (size_t I) const
  {
    // A missing file gives an empty vector, so a comparison with an image fails instead of
    // stopping the test.
    std::ifstream In (Copy (I), std::ios::binary);
    return std::vector<uint8_t> (std::istreambuf_iterator<char> (In), {});
  }

 private:
  static inline int Counter = 0;
  fs::path Base;
  std::vector<std::vector<uint8_t>> Paths;
  std::vector<std::unique_ptr<cores::HostVolume>> List_;
};

struct EspCase {
  const char *Name;
  std::vector<Bus> Buses;
  int Chosen;     // -1: none
};

class EspBoardTest : public ::testing::TestWithParam<EspCase> {};

TEST_P (EspBoardTest, ImageGoesToTheChosenVolume)
{
  const auto &C = GetParam ();
  zapcitest::RunOnDispatcherBoard (BoardSetup (), [&] (Ready &R) {
    // The volumes are created inside the callback because they need the running core, and they are
    // destroyed before the callback returns.
    Volumes V (*R.Ctx.dxe, C.Buses);
    const uint32_t Size = 0x3000;
    uint8_t *Image = R.Image (Size, 0x11);

    EXPECT_EQ (SecureUpdateViaEsp (Image, Size) != FALSE, C.Chosen >= 0);

    for (size_t I = 0; I < C.Buses.size (); I++) {
      // Each volume is checked: the copy must exist on the chosen one and on no other. With Chosen
      // at -1 no index matches, so none may have it.
      EXPECT_EQ (fs::exists (V.Copy (I)), static_cast<int> (I) == C.Chosen) << "volume " << I;
    }
    if (C.Chosen >= 0) {
      EXPECT_EQ (V.Read (C.Chosen), std::vector<uint8_t> (Image, Image + Size));
    }
    ResetSupportState ();   // the chosen root belongs to this boot
  });
}

// In the first three cases the expected volume is second in the list, so taking the first file
// system found would fail. In UsbOnlyBoard the volume passed over has no bus node. Only
// FirstOfAKindInHandleOrder, with two equal buses, expects index 0.
INSTANTIATE_TEST_SUITE_P (
  Choice, EspBoardTest,
  ::testing::Values (EspCase { "SataChosenOverUsb", { Bus::Usb, Bus::Sata }, 1 },
                     EspCase { "UsbOnlyBoard", { Bus::Plain, Bus::Usb }, 1 },
                     EspCase { "EmmcBeforeSata", { Bus::Sata, Bus::Emmc }, 1 },
                     EspCase { "FirstOfAKindInHandleOrder", { Bus::Sata, Bus::Sata }, 0 },
                     EspCase { "NoMatchingVolume", { Bus::Plain }, -1 }),
  [] (const auto &Info) { return std::string (Info.param.Name); });

TEST (EspCopyBoardTest, ExistingCopyIsReplacedNotAppendedTo)
{
  zapcitest::RunOnDispatcherBoard (BoardSetup (), [&] (Ready &R) {
    Volumes V (*R.Ctx.dxe, { Bus::Sata });
    fs::create_directories (V.Copy (0).parent_path ());
    {
      std::ofstream Old (V.Copy (0), std::ios::binary);
      // The old file is longer than the new one, 0x5000 against 0x1800 bytes. Overwriting without
      // cutting it would leave 0x3800 old bytes at the end, and appending would keep them all in
      // front; the comparison catches both.
      Old << std::string (0x5000, 'o');
    }
    const uint32_t Size = 0x1800;
    uint8_t *Image = R.Image (Size, 0x22);
    ASSERT_TRUE (SecureUpdateViaEsp (Image, Size));
    EXPECT_EQ (V.Read (0), std::vector<uint8_t> (Image, Image + Size));
    ResetSupportState ();
  });
}

TEST (EspCopyBoardTest, ReadOnlyVolumeRefusesWithTheFolderNamed)
{
  zapcitest::RunOnDispatcherBoard (BoardSetup (), [&] (Ready &R) {
    Volumes V (*R.Ctx.dxe, { Bus::Sata }, true);
    // Empties the transcript, so the message found below can only come from this call.
    R.Ctx.dxe->ConsoleDevice ().ClearTranscript ();
    EXPECT_FALSE (SecureUpdateViaEsp (R.Image (0x1000), 0x1000));
    EXPECT_NE (R.Ctx.dxe->ConsoleDevice ().Transcript ().find ("Create Dir |fail| (\\EFI\\Tamrik)"), std::string::npos)
      << R.Ctx.dxe->ConsoleDevice ().Transcript ();
    EXPECT_FALSE (fs::exists (V.Copy (0)));
    ResetSupportState ();
  });
}

TEST (EspCopyBoardTest, NoImageNoVolumeTouched)
{
  zapcitest::RunOnDispatcherBoard (BoardSetup (), [&] (Ready &R) {
    Volumes V (*R.Ctx.dxe, { Bus::Sata });
    EXPECT_FALSE (SecureUpdateViaEsp (nullptr, 0x100));
    // This looks for the top folder and not for the file, because creating a directory would
    // already have changed the volume.
    EXPECT_FALSE (fs::exists (V.Root (0) / "EFI"));
    ResetSupportState ();
  });
}

}  // namespace
