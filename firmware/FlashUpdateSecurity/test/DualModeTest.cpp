// Libraries for images that run in DXE, SMM and at runtime: settings and
// pool chosen by where the image runs, and runtime pointers registered
// through the KOLT library converted at the virtual-address change.
#include <gtest/gtest.h>

#include <FlashDeviceMap.h>
#include <Library/DualModePcdLib.h>
#include <Library/KoltRegistrationLib.h>
#include <Library/SmmDxeMemoryAllocationLib.h>

#include <cstring>

#include "FlashTestEnv.h"
#include "KoltRegistrationStandIn.h"

using flashtest::GuidKey;
using flashtest::TestEnv;

namespace {

constexpr uint64_t kVirtualOffset = 0xFFFF800000000000ULL;

class DualMode : public ::testing::Test {
 protected:
  void SetUp() override { env.InstallTables(); }
  // Call before a library constructor: the image type decides there whether runtime pointers are
  // registered.
  void RuntimeImage() { env.LoadedImage()->ImageCodeType = EfiRuntimeServicesCode; }
  // Asks the board's memory model, which gives a check independent of the library's own
  // BufferIsInSmram.
  bool InSmram(const void* p) {
    return env.board().memory().IsInsideSmram(env.board().PointerToPhysical(p), 1);
  }
  TestEnv env;
};

TEST_F(DualMode, PcdServiceChosenByWhereTheImageRuns) {
  env.InstallPcd();
  env.SetPcd64(gPlatformDynamicExTokenSpaceGuid, 7, 0x1111);
  // An SMM copy of the settings service that answers differently.
  static EFI_PCD_PROTOCOL smm_pcd{};
  smm_pcd.Get64 = [](CONST EFI_GUID*, UINTN) -> UINT64 { return 0x2222; };
  for (bool in_smm : {false, true}) {
    SCOPED_TRACE(in_smm ? "SMM" : "DXE");
    // Set again on each pass because the end of the loop body clears the SMM protocols. In the DXE
    // pass it is present as well and must be ignored.
    env.smm_protocols[GuidKey{gEfiPcdProtocolGuid}] = &smm_pcd;
    env.InstallSmmBase(in_smm);
    ASSERT_EQ(DualModePcdLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
    EXPECT_EQ(LibPcdGetEx64(&gPlatformDynamicExTokenSpaceGuid, 7), in_smm ? 0x2222u : 0x1111u);
    // Without the SMM copy the SMM instance falls back to the boot-services one.
    env.smm_protocols.clear();
    // The constructor is not run again, so the library must not hold on to the SMM service it used
    // a moment ago.
    EXPECT_EQ(LibPcdGetEx64(&gPlatformDynamicExTokenSpaceGuid, 7), 0x1111u);
    DualModePcdLibDestructor(env.ImageHandle(), env.SystemTable());
  }
}

TEST_F(DualMode, RuntimeImageConvertsCachedPcdPointersBootImageRegistersNone) {
  env.InstallPcd();
  size_t events_before = env.LiveEvents();
  ASSERT_EQ(DualModePcdLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(env.LiveEvents(), events_before) << "boot-service image: no event";
  RuntimeImage();
  ASSERT_EQ(DualModePcdLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  EFI_PCD_PROTOCOL* before = LocatePiPcdInterface();
  env.ChangeToVirtual(kVirtualOffset);
  EXPECT_EQ(env.converted.size(), 4u);
  // The cached pointer now holds the converted address (not dereferenced).
  env.Uninstall(gEfiPcdProtocolGuid);
  // With the protocol uninstalled a new lookup could not supply this value, so it comes from the
  // cache. It is compared as a number because nothing is mapped at the converted address.
  EXPECT_EQ(reinterpret_cast<uint64_t>(LocatePiPcdInterface()), reinterpret_cast<uint64_t>(before) + kVirtualOffset);
  DualModePcdLibDestructor(env.ImageHandle(), env.SystemTable());
}

TEST_F(DualMode, PoolFromSmramInSmmAndFreedWhereItCameFrom) {
  env.InstallSmmBase(true);
  ASSERT_EQ(SmmDxeMemoryAllocationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  // Taken after the constructor, so the count already includes the library's range table.
  size_t smm_live = env.smm_pool_live;
  void* smm = AllocatePool(64);
  ASSERT_NE(smm, nullptr);
  EXPECT_TRUE(InSmram(smm));
  EXPECT_TRUE(BufferIsInSmram(smm));
  // Eight bytes are the seven letters and the terminator, which the string compare below needs.
  void* copy = AllocateCopyPool(8, "abcdefg");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(static_cast<char*>(copy), "abcdefg");
  EXPECT_TRUE(InSmram(copy));
  // A buffer from boot services, handed in, goes back to boot services.
  void* outside = nullptr;
  ASSERT_EQ(env.BootServices()->AllocatePool(EfiBootServicesData, 32, &outside), EFI_SUCCESS);
  size_t bs_live = env.bs_pool_live;
  EXPECT_FALSE(BufferIsInSmram(outside));
  // The library did not allocate this buffer, so FreePool has to choose the pool from where the
  // buffer lies.
  FreePool(outside);
  EXPECT_EQ(env.bs_pool_live, bs_live - 1);
  FreePool(smm);
  FreePool(copy);
  EXPECT_EQ(env.smm_pool_live, smm_live) << "only the range table is left";
  SmmDxeMemoryAllocationLibDestructor(env.ImageHandle(), env.SystemTable());
  // The destructor frees the range table, the one allocation still counted in smm_live.
  EXPECT_EQ(env.smm_pool_live, smm_live - 1);
}

TEST_F(DualMode, PoolFromBootServicesOutsideSmm) {
  env.InstallSmmBase(false);
  ASSERT_EQ(SmmDxeMemoryAllocationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  void* p = AllocateRuntimePool(16);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(InSmram(p));
  // The type matters beyond the pool choice: boot services data would not stay reserved for the
  // image once the operating system takes over.
  EXPECT_EQ(env.boot_pool_type_last, static_cast<uint64_t>(EfiRuntimeServicesData));
  size_t live = env.bs_pool_live;
  FreePool(p);
  EXPECT_EQ(env.bs_pool_live, live - 1);
  SmmDxeMemoryAllocationLibDestructor(env.ImageHandle(), env.SystemTable());
}

// MakeProducer starts the producer but leaves installing its protocol to the test, which can do so
// before or after the library constructor. The producer is destroyed before env, whose services it
// was started with.
class Kolt : public DualMode {
 protected:
  void MakeProducer() {
    void* shared = nullptr;
    ASSERT_EQ(env.BootServices()->AllocatePool(EfiRuntimeServicesData, 0x1000, &shared), EFI_SUCCESS);
    producer = std::make_unique<standin::KoltRegistration>(shared, 0x1000);
    ASSERT_EQ(producer->Start(env.BootServices(), env.RuntimeServices()), EFI_SUCCESS);
  }
  std::unique_ptr<standin::KoltRegistration> producer;
};

TEST_F(Kolt, RuntimePointersConvertedAtVirtualAddressChange) {
  RuntimeImage();
  MakeProducer();
  env.Install(gKoltRegistrationProtocolGuid, producer->protocol());
  ASSERT_EQ(KoltRegistrationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  // The producer is given the address of this variable, not its value, so static storage keeps
  // that address valid after the test body ends.
  static void* kept = reinterpret_cast<void*>(0x12340000);
  ASSERT_EQ(KoltAddRuntimePointer(&kept), EFI_SUCCESS);
  EXPECT_EQ(producer->runtime_pointers().size(), 2u) << "the library's own protocol pointer and ours";
  env.ChangeToVirtual(kVirtualOffset);
  // 0x12340000 plus the offset is 0xFFFF800012340000.
  EXPECT_EQ(reinterpret_cast<uint64_t>(kept), 0x12340000u + kVirtualOffset);
  // The initializer of a static runs only once, so a repeated run in the same process would
  // otherwise start from the converted address.
  kept = reinterpret_cast<void*>(0x12340000);
}

TEST_F(Kolt, ProtocolArrivingLaterIsPickedUpByTheNotify) {
  RuntimeImage();
  ASSERT_EQ(KoltRegistrationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  static void* kept = nullptr;
  // With no protocol yet, requests are refused and not queued: the same pointer has to be added
  // again below.
  EXPECT_EQ(KoltAddRuntimePointer(&kept), EFI_ABORTED);
  EXPECT_EQ(KoltExecuteFunction(&gKoltMainServicesTableGuid, 1, nullptr, 0), EFI_ABORTED);
  MakeProducer();
  env.Install(gKoltRegistrationProtocolGuid, producer->protocol());
  EXPECT_EQ(KoltAddRuntimePointer(&kept), EFI_SUCCESS);
  EXPECT_EQ(producer->runtime_pointers().size(), 2u);
  ASSERT_EQ(KoltRegistrationLibDestructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  // The pointer added by the caller stays registered; the library's destructor does not remove it.
  EXPECT_EQ(producer->runtime_pointers().size(), 1u) << "the library removes its own pointer";
}

TEST_F(Kolt, BootServiceImageRegistersNoRuntimePointers) {
  MakeProducer();
  env.Install(gKoltRegistrationProtocolGuid, producer->protocol());
  ASSERT_EQ(KoltRegistrationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  static void* kept = nullptr;
  // The protocol is present here, so the refusal comes from the image type.
  EXPECT_EQ(KoltAddRuntimePointer(&kept), EFI_ABORTED);
  EXPECT_TRUE(producer->runtime_pointers().empty());
}

TEST_F(Kolt, InertInsideSmm) {
  MakeProducer();
  env.Install(gKoltRegistrationProtocolGuid, producer->protocol());
  env.InstallSmmBase(true);
  // The constructor still reports success inside SMM, so a caller learns that the library is
  // inactive only from the later calls.
  ASSERT_EQ(KoltRegistrationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(KoltRegisterFunction(&gKoltMainServicesTableGuid, 1, [](VOID*) -> EFI_STATUS { return EFI_SUCCESS; }), EFI_ABORTED);
}

// Takes the function number from the header at the start of the buffer and passes the same buffer
// on to the registered function. Narrowing to 32 bits drops the error bit of a 64-bit status and
// the mask clears bit 31, so EFI_UNSUPPORTED comes back as 3.
UINT32 EFIAPI MainDispatcher(VOID* buffer, UINT32 size) {
  auto* header = static_cast<KOLT_HEADER*>(buffer);
  return static_cast<UINT32>(KoltExecuteFunction(&gKoltMainServicesTableGuid, header->FunctionNumber, buffer, size)) & 0x7FFFFFFFu;
}

TEST_F(Kolt, ServicesTablePublishedAndDispatched) {
  RuntimeImage();
  MakeProducer();
  env.Install(gKoltRegistrationProtocolGuid, producer->protocol());
  ASSERT_EQ(KoltRegistrationLibConstructor(env.ImageHandle(), env.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(KoltRegisterFunction(&gKoltMainServicesTableGuid, 1, [](VOID* b) -> EFI_STATUS {
              // The function's own result travels in the buffer, apart from the dispatcher's
              // return value; the test checks 0x55 and 0 separately.
              static_cast<KOLT_HEADER*>(b)->ReturnStatus = 0x55;
              return EFI_SUCCESS;
            }), EFI_SUCCESS);
  EXPECT_EQ(KoltRegisterServicesTable(nullptr, MainDispatcher), EFI_INVALID_PARAMETER);
  ASSERT_EQ(KoltRegisterServicesTable(&gKoltMainServicesTableGuid, MainDispatcher), EFI_SUCCESS);
  auto it = env.config_tables.find(GuidKey{gKoltMainServicesTableGuid});
  ASSERT_NE(it, env.config_tables.end());
  // The configuration table points to a 64-bit cell holding the dispatcher's address, not to the
  // dispatcher itself, hence the extra read.
  auto dispatcher = reinterpret_cast<KOLT_SERVICES_DISPATCHER>(*static_cast<UINT64*>(it->second));
  KOLT_HEADER header{};
  header.FunctionNumber = 1;
  EXPECT_EQ(dispatcher(&header, sizeof(header)), 0u);
  EXPECT_EQ(header.ReturnStatus, 0x55u);
  // No function was registered under 11, so the lookup fails and the status passes through the
  // dispatcher's mask.
  header.FunctionNumber = 11;
  EXPECT_EQ(dispatcher(&header, sizeof(header)), static_cast<UINT32>(EFI_UNSUPPORTED & 0x7FFFFFFF));
  // The cell is a runtime pointer.
  EXPECT_NE(std::find(producer->runtime_pointers().begin(), producer->runtime_pointers().end(),
                      static_cast<VOID**>(it->second)), producer->runtime_pointers().end());
  VOID* buffer = nullptr;
  UINTN size = 0;
  EXPECT_EQ(KoltGetSharedBuffer(nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(KoltGetSharedBuffer(&buffer, &size), EFI_SUCCESS);
  // The size MakeProducer gave the shared buffer.
  EXPECT_EQ(size, 0x1000u);
}

}  // namespace
