// A host bridge for unit tests: firmware objects linked into a test run
// against it instead of the board model.
//
//   FakeHostBridge Bridge;                 // installs itself (HostBridgeInstall)
//   Bridge.SetIoRead (0x61, 0x20);         // value an IoRead of port 0x61 returns
//   ... call firmware code ...
//   EXPECT_EQ (Bridge.Debug (), "...");    // captured DEBUG output
//   EXPECT_EQ (Bridge.IoWrites ()[0].Address, 0x80);
//
// - Physical memory is one flat arena [ArenaBase, ArenaBase + ArenaSize);
//   PhysicalToPointer/PointerToPhysical outside it throw FakeBridgeFault.
// - I/O and MMIO: every access is logged in order. Reads answer from a value
//   map (last write or SetIoRead/SetMmioRead), or from an OnIoRead/OnMmioRead
//   hook when set. Writes store and call OnIoWrite/OnMmioWrite.
// - MSRs, CPUID leaves, control registers, interrupt flag: plain maps.
// - Time: a fake clock in nanoseconds; Stall advances it (nothing sleeps).
// - DeadLoop (CpuDeadLoop, failed ASSERT) throws FakeDeadLoop with the text.
// - SmiWithRegisters calls OnSmi when set.
//
// Only one FakeHostBridge may be alive at a time.
#ifndef PLATFORM_TEST_SUPPORT_FAKE_HOST_BRIDGE_H_
#define PLATFORM_TEST_SUPPORT_FAKE_HOST_BRIDGE_H_

#include <Host/HostBridge.h>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct FakeBridgeFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct FakeDeadLoop : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class FakeHostBridge {
 public:
  enum class AccessKind { IoRead, IoWrite, MmioRead, MmioWrite };
  struct Access {
    AccessKind Kind;
    uint64_t   Address;
    uint8_t    Width;
    uint64_t   Value;
    bool operator== (const Access &) const = default;
  };

  static constexpr uint64_t kDefaultArenaBase = 0x00100000;   // 1 MiB
  static constexpr uint64_t kDefaultArenaSize = 0x01000000;   // 16 MiB

  explicit FakeHostBridge (uint64_t ArenaBase = kDefaultArenaBase, uint64_t ArenaSize = kDefaultArenaSize);
  ~FakeHostBridge ();
  FakeHostBridge (const FakeHostBridge &)            = delete;
  FakeHostBridge &operator= (const FakeHostBridge &) = delete;

  const HOST_BRIDGE *Table () const { return &Table_; }

  // Memory.
  uint64_t ArenaBase () const { return ArenaBase_; }
  uint64_t ArenaSize () const { return Arena_.size (); }
  uint8_t *Arena () { return Arena_.data (); }
  uint8_t *At (uint64_t Address, uint64_t Length = 1);    // throws outside the arena
  uint64_t AddressOf (const void *Pointer) const;        // throws outside the arena

  // Debug output (as written by the firmware, "\r\n" line ends included).
  const std::string &Debug () const { return Debug_; }
  std::string DebugLines () const;                        // same text with '\r' removed
  void ClearDebug () { Debug_.clear (); }

  // I/O and MMIO.
  const std::vector<Access> &Accesses () const { return Accesses_; }
  std::vector<Access> IoWrites () const;
  std::vector<Access> MmioWrites () const;
  void ClearAccesses () { Accesses_.clear (); }
  void SetIoRead (uint16_t Port, uint64_t Value) { Io_[Port] = Value; }
  void SetMmioRead (uint64_t Address, uint64_t Value) { Mmio_[Address] = Value; }
  std::function<uint64_t (uint16_t Port, uint8_t Width)>                  OnIoRead;
  std::function<void (uint16_t Port, uint8_t Width, uint64_t Value)>      OnIoWrite;
  std::function<uint64_t (uint64_t Address, uint8_t Width)>               OnMmioRead;
  std::function<void (uint64_t Address, uint8_t Width, uint64_t Value)>   OnMmioWrite;

  // Processor.
  std::map<uint32_t, uint64_t>                                   Msrs;
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> CpuidLeaves;   // {Leaf, SubLeaf} -> {Eax, Ebx, Ecx, Edx}
  std::map<uint8_t, uint64_t>                                    ControlRegisters;
  bool                                                           InterruptsEnabled = false;
  std::vector<uint8_t>                                           CacheOperations;

  // Time.
  uint64_t NowNs = 0;
  uint64_t TscPerNs = 1;
  uint64_t TotalStallNs = 0;

  // SMIs.
  std::function<void (uint16_t Port, uint8_t Command, HOST_SMI_REGISTERS *Registers)> OnSmi;

  // Dead loops seen (each also throws FakeDeadLoop).
  std::vector<std::string> DeadLoops;

 private:
  static FakeHostBridge *Current ();

  static VOID *   ThunkPhysicalToPointer (UINT64 Address, UINT64 Length);
  static UINT64   ThunkPointerToPhysical (const VOID *Pointer);
  static UINT64   ThunkIoRead (UINT16 Port, UINT8 Width);
  static VOID     ThunkIoWrite (UINT16 Port, UINT8 Width, UINT64 Value);
  static UINT64   ThunkMmioRead (UINT64 Address, UINT8 Width);
  static VOID     ThunkMmioWrite (UINT64 Address, UINT8 Width, UINT64 Value);
  static UINT64   ThunkReadMsr (UINT32 Index);
  static VOID     ThunkWriteMsr (UINT32 Index, UINT64 Value);
  static VOID     ThunkCpuid (UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
  static BOOLEAN  ThunkGetInterruptState ();
  static VOID     ThunkSetInterruptState (BOOLEAN Enabled);
  static UINT64   ThunkReadControlRegister (UINT8 Number);
  static VOID     ThunkWriteControlRegister (UINT8 Number, UINT64 Value);
  static VOID     ThunkCacheOperation (UINT8 Operation);
  static UINT64   ThunkReadTsc ();
  static VOID     ThunkStall (UINT64 Nanoseconds);
  static UINT64   ThunkGetTimeNs ();
  static VOID     ThunkDeadLoop (const CHAR8 *Where);
  static VOID     ThunkDebugWrite (const CHAR8 *Text, UINTN Length);
  static VOID     ThunkSmiWithRegisters (UINT16 Port, UINT8 Command, HOST_SMI_REGISTERS *Registers);

  HOST_BRIDGE                  Table_{};
  uint64_t                     ArenaBase_;
  std::vector<uint8_t>         Arena_;
  std::string                  Debug_;
  std::vector<Access>          Accesses_;
  std::map<uint16_t, uint64_t> Io_;
  std::map<uint64_t, uint64_t> Mmio_;
  const HOST_BRIDGE            *Previous_ = nullptr;
};

#endif  // PLATFORM_TEST_SUPPORT_FAKE_HOST_BRIDGE_H_
