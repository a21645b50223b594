// SMM core: handler registration rules, SMI manage semantics, save state,
// processors, communication, SMRAM allocation, child dispatchers and the
// buffer check.
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCommunication.h>

#include <cstring>

#include "CoreTestSupport.h"
#include "cores/DxeCore.h"
#include "cores/SmmCore.h"

namespace cores::test {
namespace {

// Handlers registered through the protocols here are plain function pointers, which a capturing
// lambda cannot become, so they report through this global. Entries are kept in call order, which
// lets a test compare both the count and the sequence of handler runs.
std::vector<std::string> gLog;

// The member order matters. The SMM core is built from Platform(), which reads dxe.get(), so the
// DXE core must be declared first, and the SMST pointer is taken from the finished SMM core.
// Destruction runs the other way, so the SMM core goes while the DXE core it points to still
// exists.
struct SmmTest : BoardFixture {
  void SetUp() override { gLog.clear(); }
  std::unique_ptr<DxeCore> dxe = std::make_unique<DxeCore>(Dxe());
  std::unique_ptr<SmmCore> smm = std::make_unique<SmmCore>(Platform());
  EFI_SMM_SYSTEM_TABLE2* smst = smm->Smst();

  // Fills the platform description with plain pointers to fixture members, so it owns nothing and
  // those members must outlive the core built from it. With the default of 4 processors the valid
  // numbers are 0 to 3, which is why tests below use 4 and 9 as bad ones.
  SmmPlatform Platform(UINTN cpus = 4) {
    SmmPlatform p;
    p.board = &board;
    p.loader = &loader;
    p.dxe = dxe.get();
    p.statusCodes = &statusCodes;
    p.numberOfCpus = cpus;
    return p;
  }
  // Looks in the SMM protocol database, not the DXE one. The GUID is taken by value so that a GUID
  // macro can be passed directly and still has an address to hand on. A failed lookup is recorded
  // but does not stop the test, so p can come back null.
  template <typename T>
  T* Locate(EFI_GUID guid) {
    void* p = nullptr;
    EXPECT_EQ(smst->SmmLocateProtocol(&guid, nullptr, &p), EFI_SUCCESS);
    return static_cast<T*>(p);
  }
  EFI_SMM_SW_DISPATCH2_PROTOCOL* Sw() { return Locate<EFI_SMM_SW_DISPATCH2_PROTOCOL>(EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID); }
};

// Reads both arguments without a null check, so it fits only software SMI registrations, where the
// core passes the register context and a software SMI context. Numbers are logged in decimal:
// value 0x44 written to the command port gives "sw 68 cmd 68".
EFI_STATUS EFIAPI LogHandler(EFI_HANDLE, const VOID* ctx, VOID* comm, UINTN*) {
  const auto* reg = static_cast<const EFI_SMM_SW_REGISTER_CONTEXT*>(ctx);
  const auto* sw = static_cast<const EFI_SMM_SW_CONTEXT*>(comm);
  gLog.push_back("sw " + std::to_string(reg->SwSmiInputValue) + " cmd " + std::to_string(sw->CommandPort));
  return EFI_SUCCESS;
}

TEST_F(SmmTest, SoftwareSmiValuesAreUniqueAndBounded) {
  auto* sw = Sw();
  EXPECT_EQ(sw->MaximumSwiValue, 0xFFu);
  EFI_SMM_SW_REGISTER_CONTEXT ctx{0x44};
  EFI_HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
  ASSERT_EQ(sw->Register(sw, LogHandler, &ctx, &h1), EFI_SUCCESS);
  EXPECT_EQ(sw->Register(sw, LogHandler, &ctx, &h2), EFI_INVALID_PARAMETER);  // taken
  // One past the maximum of 0xFF, so it is refused for its range and not because it is taken.
  ctx.SwSmiInputValue = 0x100;
  EXPECT_EQ(sw->Register(sw, LogHandler, &ctx, &h2), EFI_INVALID_PARAMETER);
  // All bits set asks the core to choose. The choice is written back into ctx, so the checks below
  // read it there; it has to differ from 0x44, which h1 still holds.
  ctx.SwSmiInputValue = static_cast<UINTN>(-1);
  ASSERT_EQ(sw->Register(sw, LogHandler, &ctx, &h3), EFI_SUCCESS);  // the core picks a free value
  EXPECT_NE(ctx.SwSmiInputValue, 0x44u);
  EXPECT_LE(ctx.SwSmiInputValue, 0xFFu);
  EXPECT_EQ(sw->Register(sw, nullptr, &ctx, &h2), EFI_INVALID_PARAMETER);
  // A one-byte write to the command port raises the SMI before the call returns, so the log can be
  // checked at once. The single entry also shows that the handler on the core-chosen value stayed
  // quiet.
  board.IoWrite(0xB2, 1, 0x44);
  EXPECT_EQ(gLog, (std::vector<std::string>{"sw 68 cmd 68"}));
  ASSERT_EQ(sw->UnRegister(sw, h1), EFI_SUCCESS);
  EXPECT_EQ(sw->UnRegister(sw, h1), EFI_INVALID_PARAMETER);
  // With the registration gone the same write must add nothing, so the log stays at the one entry
  // from before.
  board.IoWrite(0xB2, 1, 0x44);
  EXPECT_EQ(gLog.size(), 1u);
  // The value is free again.
  ctx.SwSmiInputValue = 0x44;
  EXPECT_EQ(sw->Register(sw, LogHandler, &ctx, &h1), EFI_SUCCESS);
}

TEST_F(SmmTest, EverySoftwareSmiLeavesSmiGenerationArmed) {
  auto* sw = Sw();
  EFI_SMM_SW_REGISTER_CONTEXT ctx{0x45};
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(sw->Register(sw, LogHandler, &ctx, &h), EFI_SUCCESS);
  // On PC chipsets the EOS bit has to be set again at the end of an SMI before another can be
  // raised. One SMI would not show a missing re-arm, so the loop repeats the write and reads the
  // SMI enable register at 0x430 after each one.
  for (int i = 0; i < 3; ++i) {
    board.IoWrite(0xB2, 1, 0x45);
    EXPECT_NE(board.IoRead(0x400 + 0x30, 4) & board::kSmiEnEos, 0u) << "EOS after SMI " << i;
  }
  EXPECT_EQ(gLog.size(), 3u) << "each SMI reached the handler";
}

TEST_F(SmmTest, AHandlerMayUnregisterItselfWhileRunning) {
  // Static because the handler below must stay free of captures to convert to a function pointer,
  // yet needs the protocol to unregister itself.
  static EFI_SMM_SW_DISPATCH2_PROTOCOL* sw;
  sw = Sw();
  EFI_SMM_SW_REGISTER_CONTEXT ctx{0x45};
  EFI_HANDLE h = nullptr;
  // The first argument is the handler's own handle, the same value Register returned in h.
  // Removing it here takes an entry out while the core is still dispatching to it, so the dispatch
  // must survive that; the second write then finds no handler.
  ASSERT_EQ(sw->Register(sw, [](EFI_HANDLE self, const VOID*, VOID*, UINTN*) -> EFI_STATUS {
              gLog.push_back("once");
              return sw->UnRegister(sw, self);
            }, &ctx, &h), EFI_SUCCESS);
  board.IoWrite(0xB2, 1, 0x45);
  board.IoWrite(0xB2, 1, 0x45);
  EXPECT_EQ(gLog, (std::vector<std::string>{"once"}));
}

TEST_F(SmmTest, SmiManageFollowsRootAndGuidRules) {
  const EFI_GUID g = MakeGuid(90);
  // One status per handler, in registration order. The first only reports its source as quiesced,
  // which lets the walk go on; the second succeeds and ends it, so the third is not reached and
  // calls is 2.
  std::vector<EFI_STATUS> results = {EFI_WARN_INTERRUPT_SOURCE_QUIESCED, EFI_SUCCESS, EFI_SUCCESS};
  size_t calls = 0;
  for (int i = 0; i < 3; ++i) {
    smm->RegisterHostHandler(&g, [&, i](EFI_HANDLE, const void*, void*, UINTN*) {
      ++calls;
      return results[i];
    });
  }
  // A GUID handler that succeeds ends the walk.
  EXPECT_EQ(smst->SmiManage(&g, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(calls, 2u);
  const EFI_GUID none = MakeGuid(91);
  EXPECT_EQ(smst->SmiManage(&none, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  // Root handlers all run on every SMI.
  calls = 0;
  // A null GUID makes a root handler. This one returns success, which would end a GUID walk, yet
  // the second root handler must still run. The GUID handlers share the same counter, so a result
  // of 2 also shows that the injected SMI did not call them.
  smm->RegisterHostHandler(nullptr, [&](EFI_HANDLE, const void*, void*, UINTN*) { ++calls; return EFI_SUCCESS; });
  EFI_HANDLE second = nullptr;
  smm->RegisterHostHandler(nullptr, [&](EFI_HANDLE, const void*, void*, UINTN*) { ++calls; return EFI_WARN_INTERRUPT_SOURCE_QUIESCED; }, &second);
  const uint64_t before = board.smi_count();
  board.InjectSmi(board::SmiSource::kInjected);
  EXPECT_EQ(board.smi_count(), before + 1);
  EXPECT_EQ(calls, 2u);
  ASSERT_EQ(smst->SmiHandlerUnRegister(second), EFI_SUCCESS);
  // The handle died with the first call, so using it again must be refused. The next line checks
  // that a null handler function is refused as well.
  EXPECT_EQ(smst->SmiHandlerUnRegister(second), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst->SmiHandlerRegister(nullptr, &g, &second), EFI_INVALID_PARAMETER);
}

TEST_F(SmmTest, SaveStateAccessChecksWidthRegisterAndProcessor) {
  // The handler only records each step with its status; the whole list is compared after the SMI,
  // so a wrong status, value or order shows up in one check.
  std::vector<std::pair<std::string, EFI_STATUS>> seen;
  smm->RegisterHostSwHandler(0x46, [&](EFI_HANDLE, const void*, void*, UINTN*) {
    auto* cpu = Locate<EFI_SMM_CPU_PROTOCOL>(EFI_SMM_CPU_PROTOCOL_GUID);
    UINT64 v = 0;
    UINT32 v32 = 0;
    EFI_SMM_SAVE_STATE_IO_INFO io{};
    const UINTN me = smst->CurrentlyExecutingCpu;
    seen.push_back({"rax 8", cpu->ReadSaveState(cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, me, &v)});
    seen.push_back({"rax value " + std::to_string(v), EFI_SUCCESS});
    seen.push_back({"rax 3", cpu->ReadSaveState(cpu, 3, EFI_SMM_SAVE_STATE_REGISTER_RAX, me, &v)});
    seen.push_back({"rax cpu 9", cpu->ReadSaveState(cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 9, &v)});
    // The I/O pseudo-register is read as a whole structure, so the width must be its exact size;
    // the 8-byte read below is refused. The contents describe the write that raised this SMI: data
    // 0x46 is 70 and port 0xB2 is 178.
    seen.push_back({"io", cpu->ReadSaveState(cpu, sizeof io, EFI_SMM_SAVE_STATE_REGISTER_IO, me, &io)});
    seen.push_back({"io data " + std::to_string(io.IoData) + " port " + std::to_string(io.IoPort), EFI_SUCCESS});
    seen.push_back({"io 8", cpu->ReadSaveState(cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_IO, me, &v)});
    // Processor me + 1 exists but did not perform the I/O write, so the answer is "not found" and
    // not an invalid parameter.
    seen.push_back({"io other cpu", cpu->ReadSaveState(cpu, sizeof io, EFI_SMM_SAVE_STATE_REGISTER_IO, me + 1, &io)});
    // LMA is another pseudo-register: it gives the processor's mode as a number of bits, here 64,
    // and not a raw register value.
    seen.push_back({"lma", cpu->ReadSaveState(cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_LMA, me, &v32)});
    seen.push_back({"lma value " + std::to_string(v32), EFI_SUCCESS});
    v32 = 0xAABBCCDD;
    seen.push_back({"write ebx", cpu->WriteSaveState(cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RBX, me, &v32)});
    // Two different refusals: the I/O pseudo-register is no valid target for a write, while CR3
    // can be named but its write is unsupported.
    seen.push_back({"write io", cpu->WriteSaveState(cpu, sizeof io, EFI_SMM_SAVE_STATE_REGISTER_IO, me, &io)});
    seen.push_back({"write cr3", cpu->WriteSaveState(cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_CR3, me, &v)});
    return EFI_SUCCESS;
  });
  HOST_SMI_REGISTERS regs{};
  regs.Rax = 0x1122334455667788ull;
  // The high half is all ones and the low half zero, so the check at the end can tell a 4-byte
  // write that keeps the high half from one that clears it.
  regs.Rbx = 0xFFFFFFFF00000000ull;
  // The registers go in as the interrupted processor's state and come back through the same
  // structure, which is how the handler's write to RBX becomes visible to the test.
  board.SmiWithRegisters(0xB2, 0x46, &regs);
  const std::vector<std::pair<std::string, EFI_STATUS>> expected = {
      {"rax 8", EFI_SUCCESS},
      {"rax value " + std::to_string(0x1122334455667788ull), EFI_SUCCESS},
      {"rax 3", EFI_INVALID_PARAMETER},
      {"rax cpu 9", EFI_INVALID_PARAMETER},
      {"io", EFI_SUCCESS},
      {"io data 70 port 178", EFI_SUCCESS},
      {"io 8", EFI_INVALID_PARAMETER},
      {"io other cpu", EFI_NOT_FOUND},
      {"lma", EFI_SUCCESS},
      {"lma value 64", EFI_SUCCESS},
      {"write ebx", EFI_SUCCESS},
      {"write io", EFI_INVALID_PARAMETER},
      {"write cr3", EFI_UNSUPPORTED},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(regs.Rbx, 0xFFFFFFFFAABBCCDDull);  // a 4-byte write changes the low half
}

TEST_F(SmmTest, StartupThisApRunsInThatProcessorsContext) {
  // The procedure runs as that processor: the core's executing processor
  // and the board's running thread are `cpu` until it returns, while the
  // SMST keeps naming the monarch.
  static std::vector<UINTN> ran;
  static EFI_SMM_SYSTEM_TABLE2* table;
  static board::Board* b;
  ran.clear();
  table = smst;
  b = &board;
  std::vector<EFI_STATUS> results;
  smm->RegisterHostSwHandler(0x47, [&](EFI_HANDLE, const void*, void*, UINTN*) {
    // 1 and 3 are valid other processors, 0 is the one already running the handler, and 4 is one
    // past the last. Only the first two may run the procedure.
    for (UINTN cpu : {1u, 3u, 0u, 4u}) {
      results.push_back(smst->SmmStartupThisAp([](VOID* arg) {
        // Packs three views of the processor into one number: the core's in the hundreds, the
        // board's in the tens, the argument in the units. For processor 3 that is 300 + 30 + 3 =
        // 333, so a digit that differs shows which view is wrong.
        ran.push_back(SmmCore::Active()->ExecutingCpu() * 100 + b->current_cpu() * 10 + *static_cast<UINTN*>(arg));
        // Stays 0, the monarch, for both runs; hence the zeros between 111 and 333 in the expected
        // list.
        ran.push_back(table->CurrentlyExecutingCpu);
      }, cpu, &cpu));
    }
    return EFI_SUCCESS;
  });
  board.IoWrite(0xB2, 1, 0x47);
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}));
  EXPECT_EQ(ran, (std::vector<UINTN>{111, 0, 333, 0}));
  EXPECT_EQ(smst->NumberOfCpus, 4u);
  EXPECT_EQ(smst->CurrentlyExecutingCpu, 0u);
  EXPECT_EQ(board.current_cpu(), 0u);
  // Outside an SMI the other processors are not held.
  UINTN one = 1;
  // Processor 1 was accepted inside the SMI above, so this refusal comes from the calling context
  // and not from the number.
  EXPECT_EQ(smst->SmmStartupThisAp([](VOID*) {}, 1, &one), EFI_NOT_READY);
}

TEST_F(SmmTest, SmramAllocationsStayInSmramAndTakeOnlySmmTypes) {
  VOID* p = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, 100, &p), EFI_SUCCESS);
  // The range check works on physical addresses, so the pool pointer is translated first, and the
  // full 100 bytes must lie in SMRAM, not just the start.
  EXPECT_TRUE(board.memory().IsInsideSmram(board.memory().PointerToPhysical(p), 100));
  EXPECT_EQ(smst->SmmAllocatePool(EfiBootServicesData, 100, &p), EFI_INVALID_PARAMETER);
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 2, &a), EFI_SUCCESS);
  EXPECT_TRUE(board.memory().IsInsideSmram(a, 2 * EFI_PAGE_SIZE));
  EXPECT_EQ(smst->SmmFreePages(a, 2), EFI_SUCCESS);
  // Memory from the DXE pool gives a valid pointer that the SMM pool never handed out; freeing it
  // there must be refused.
  VOID* outside = nullptr;
  ASSERT_EQ(dxe->BootServices()->AllocatePool(EfiBootServicesData, 16, &outside), EFI_SUCCESS);
  EXPECT_EQ(smst->SmmFreePool(outside), EFI_INVALID_PARAMETER);
}

TEST_F(SmmTest, CommunicateDeliversToTheGuidHandlerAndChecksTheBuffer) {
  const EFI_GUID g = MakeGuid(92);
  // The handler sees only the message after the header, with its length in *size. It answers in
  // place and lowers *size from 7 to 5, which the core must carry back into both the header's
  // message length and the caller's total size.
  smm->RegisterHostHandler(&g, [&](EFI_HANDLE, const void*, void* comm, UINTN* size) {
    gLog.push_back(std::string(static_cast<char*>(comm), *size));
    std::memcpy(comm, "reply", 5);
    *size = 5;
    return EFI_SUCCESS;
  });
  EFI_SMM_COMMUNICATION_PROTOCOL* comm = nullptr;
  EFI_GUID commGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
  ASSERT_EQ(dxe->BootServices()->LocateProtocol(&commGuid, nullptr, reinterpret_cast<VOID**>(&comm)), EFI_SUCCESS);
  // The offset of Data is used because the size of the structure may include a data byte and
  // padding, which would make every total below too large.
  const UINTN header = OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data);
  VOID* buffer = nullptr;
  ASSERT_EQ(dxe->BootServices()->AllocatePool(EfiBootServicesData, header + 16, &buffer), EFI_SUCCESS);
  auto* h = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(buffer);
  h->HeaderGuid = g;
  h->MessageLength = 7;
  std::memcpy(h->Data, "request", 7);
  UINTN size = header + 7;
  ASSERT_EQ(comm->Communicate(comm, buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"request"}));
  EXPECT_EQ(h->MessageLength, 5u);
  EXPECT_EQ(size, header + 5);
  EXPECT_EQ(std::memcmp(h->Data, "reply", 5), 0);
  // The stated size must cover the message.
  h->MessageLength = 16;
  size = header + 8;
  EXPECT_EQ(comm->Communicate(comm, buffer, &size), EFI_BAD_BUFFER_SIZE);
  // A buffer in SMRAM, or one on the host stack, is refused.
  VOID* inside = nullptr;
  ASSERT_EQ(smst->SmmAllocatePool(EfiRuntimeServicesData, header + 16, &inside), EFI_SUCCESS);
  // The copied header still claims 16 bytes although the size covers only 7, so getting an invalid
  // parameter here, not a bad buffer size, shows that the buffer's location is judged first.
  std::memcpy(inside, buffer, header + 7);
  size = header + 7;
  EXPECT_EQ(comm->Communicate(comm, inside, &size), EFI_INVALID_PARAMETER);
  UINT8 stack[64] = {};
  EXPECT_EQ(comm->Communicate(comm, stack, nullptr), EFI_INVALID_PARAMETER);
  // Still the one entry from the accepted request: none of the refused calls reached the handler.
  EXPECT_EQ(gLog.size(), 1u);
}

TEST_F(SmmTest, BaseProtocolTellsWhereCodeRuns) {
  EFI_SMM_BASE2_PROTOCOL* base = nullptr;
  EFI_GUID g = EFI_SMM_BASE2_PROTOCOL_GUID;
  ASSERT_EQ(dxe->BootServices()->LocateProtocol(&g, nullptr, reinterpret_cast<VOID**>(&base)), EFI_SUCCESS);
  // Starts as TRUE so that the FALSE expected below must have been written by the call. The flag
  // used inside the handler starts the opposite way for the same reason.
  BOOLEAN in = TRUE;
  ASSERT_EQ(base->InSmm(base, &in), EFI_SUCCESS);
  EXPECT_FALSE(in);
  EFI_SMM_SYSTEM_TABLE2* table = nullptr;
  EXPECT_EQ(base->GetSmstLocation(base, &table), EFI_UNSUPPORTED);
  BOOLEAN during = FALSE;
  // The same protocol instance, found through DXE, is asked again from inside an SMI. There it
  // must report SMM and hand out the SMST it refused a moment ago.
  smm->RegisterHostSwHandler(0x48, [&](EFI_HANDLE, const void*, void*, UINTN*) {
    base->InSmm(base, &during);
    base->GetSmstLocation(base, &table);
    return EFI_SUCCESS;
  });
  board.IoWrite(0xB2, 1, 0x48);
  EXPECT_TRUE(during);
  EXPECT_EQ(table, smst);
}

TEST_F(SmmTest, BufferCheckRefusesSmramWrapAndUnmappedRanges) {
  auto* check = Locate<SMM_BUFFER_CHECK_PROTOCOL>(SMM_BUFFER_CHECK_PROTOCOL_GUID);
  const uint64_t base = board.memory().smram_base(), size = board.memory().smram_size();
  struct Case {
    const char* name;
    uint64_t address, length;
    bool ok;
  };
  // Ranges are half open: 0x1000 bytes from base - 0x1000 end exactly at SMRAM and pass, one byte
  // more touches it and fails. "Covers SMRAM" starts and ends outside, so checking only the two
  // ends would miss it. In "wraps", the start plus 16 overflows to 0xB, which would look like a
  // low address.
  const Case cases[] = {
      {"low memory", 0x100000, 0x1000, true},
      {"just below SMRAM", base - 0x1000, 0x1000, true},
      {"touches SMRAM by one byte", base - 0x1000, 0x1001, false},
      {"inside", base + 0x10, 4, false},
      {"covers SMRAM", base - 0x1000, size + 0x2000, false},
      {"above RAM", board.memory().ram_size(), 16, false},
      {"wraps", ~0ull - 4, 16, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check->IsBufferOutsideSmmValid(c.address, c.length) != FALSE, c.ok) << c.name;
}

TEST_F(SmmTest, ChildDispatchersFireTheMatchingRegistrations) {
  auto log = [](const char* what) {
    return [what](EFI_HANDLE, const void*, void* comm, UINTN*) {
      std::string s = what;
      if (comm != nullptr && std::string(what) == "trap") s += " " + std::to_string(static_cast<EFI_SMM_IO_TRAP_CONTEXT*>(comm)->WriteData);
      if (comm != nullptr && std::string(what) == "periodic") s += " " + std::to_string(static_cast<EFI_SMM_PERIODIC_TIMER_CONTEXT*>(comm)->ElapsedTime);
      gLog.push_back(s);
      return EFI_SUCCESS;
    };
  };
  (void)log;
  auto* sx = Locate<EFI_SMM_SX_DISPATCH2_PROTOCOL>(EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID);
  auto* pb = Locate<EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL>(EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL_GUID);
  auto* pt = Locate<EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL>(EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL_GUID);
  auto* trap = Locate<EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL>(EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL_GUID);
  auto* gpi = Locate<EFI_SMM_GPI_DISPATCH2_PROTOCOL>(EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID);
  EFI_HANDLE h = nullptr;
  // Sleep entry can be registered for S3 and S5, while the exit phase is refused as unsupported.
  // The shared handle h is overwritten by each registration, since none is removed in this test.
  EFI_SMM_SX_REGISTER_CONTEXT s3{SxS3, SxEntry}, s5{SxS5, SxEntry}, s3exit{SxS3, SxExit};
  ASSERT_EQ(sx->Register(sx, [](EFI_HANDLE, const VOID*, VOID*, UINTN*) -> EFI_STATUS { gLog.push_back("S3"); return EFI_SUCCESS; }, &s3, &h), EFI_SUCCESS);
  ASSERT_EQ(sx->Register(sx, [](EFI_HANDLE, const VOID*, VOID*, UINTN*) -> EFI_STATUS { gLog.push_back("S5"); return EFI_SUCCESS; }, &s5, &h), EFI_SUCCESS);
  EXPECT_EQ(sx->Register(sx, [](EFI_HANDLE, const VOID*, VOID*, UINTN*) -> EFI_STATUS { return EFI_SUCCESS; }, &s3exit, &h), EFI_UNSUPPORTED);
  EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT entry{EfiPowerButtonEntry};
  ASSERT_EQ(pb->Register(pb, [](EFI_HANDLE, const VOID*, VOID*, UINTN*) -> EFI_STATUS { gLog.push_back("button"); return EFI_SUCCESS; }, &entry, &h), EFI_SUCCESS);
  // Times are in units of 100 ns, so this asks for a period of 160 ms on a 16 ms tick. The
  // registration with a tick of 12345 below is refused because the timer does not offer that
  // interval.
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT every{1600000, 160000};
  ASSERT_EQ(pt->Register(pt, [](EFI_HANDLE, const VOID*, VOID* c, UINTN*) -> EFI_STATUS {
    gLog.push_back("periodic " + std::to_string(static_cast<EFI_SMM_PERIODIC_TIMER_CONTEXT*>(c)->ElapsedTime));
    return EFI_SUCCESS;
  }, &every, &h), EFI_SUCCESS);
  EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT odd{1600000, 12345};
  EXPECT_EQ(pt->Register(pt, [](EFI_HANDLE, const VOID*, VOID*, UINTN*) -> EFI_STATUS { return EFI_SUCCESS; }, &odd, &h), EFI_INVALID_PARAMETER);
  // Traps writes to the four ports 0x800 to 0x803. The same length starting at 0x801 is refused
  // because the base is not aligned to it.
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT io{0x800, 4, WriteTrap};
  ASSERT_EQ(trap->Register(trap, [](EFI_HANDLE, const VOID*, VOID* c, UINTN*) -> EFI_STATUS {
    gLog.push_back("trap " + std::to_string(static_cast<EFI_SMM_IO_TRAP_CONTEXT*>(c)->WriteData));
    return EFI_SUCCESS;
  }, &io, &h), EFI_SUCCESS);
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT misaligned{0x801, 4, WriteTrap};
  EXPECT_EQ(trap->Register(trap, [](EFI_HANDLE, const VOID*, VOID*, UINTN*) -> EFI_STATUS { return EFI_SUCCESS; }, &misaligned, &h), EFI_INVALID_PARAMETER);
  EFI_SMM_GPI_REGISTER_CONTEXT g7{7};
  ASSERT_EQ(gpi->Register(gpi, [](EFI_HANDLE, const VOID*, VOID*, UINTN*) -> EFI_STATUS { gLog.push_back("gpi 7"); return EFI_SUCCESS; }, &g7, &h), EFI_SUCCESS);
  EFI_SMM_GPI_REGISTER_CONTEXT g99{99};
  EXPECT_EQ(gpi->Register(gpi, [](EFI_HANDLE, const VOID*, VOID*, UINTN*) -> EFI_STATUS { return EFI_SUCCESS; }, &g99, &h), EFI_INVALID_PARAMETER);

  EXPECT_EQ(smm->FireSx(SxS3, SxEntry), EFI_SUCCESS);
  // Handlers exist for S3 and S5 only, so S4 finds none. The S5 handler is not fired in this test
  // and must be absent from the log.
  EXPECT_EQ(smm->FireSx(SxS4, SxEntry), EFI_NOT_FOUND);
  EXPECT_EQ(smm->FirePowerButton(EfiPowerButtonEntry), EFI_SUCCESS);
  EXPECT_EQ(smm->FirePeriodic(1000000), EFI_NOT_FOUND);  // not due yet
  // Elapsed time adds up across calls: 1000000 + 600000 reaches the period of 1600000 exactly, and
  // that sum is what the handler logs.
  EXPECT_EQ(smm->FirePeriodic(600000), EFI_SUCCESS);
  // An access inside the trapped range matches, not just one at its base; 0xAB is logged as 171.
  // Port 0x804 below is the first one past the range.
  EXPECT_EQ(smm->FireIoTrap(0x802, true, 0xAB), EFI_SUCCESS);
  EXPECT_EQ(smm->FireIoTrap(0x802, false, 0), EFI_NOT_FOUND);  // a write trap ignores reads
  EXPECT_EQ(smm->FireIoTrap(0x804, true, 1), EFI_NOT_FOUND);
  EXPECT_EQ(smm->FireGpi(7), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"S3", "button", "periodic 1600000", "trap 171", "gpi 7"}));
  // A null pointer starts the walk at the longest interval, and each further call moves on to the
  // next shorter one. The value is copied before the second call because that call replaces the
  // pointer.
  UINT64* interval = nullptr;
  ASSERT_EQ(pt->GetNextShorterInterval(pt, &interval), EFI_SUCCESS);
  ASSERT_NE(interval, nullptr);
  UINT64 longest = *interval;
  ASSERT_EQ(pt->GetNextShorterInterval(pt, &interval), EFI_SUCCESS);
  ASSERT_NE(interval, nullptr);
  EXPECT_LT(*interval, longest);
}

TEST_F(SmmTest, SleepSmiFromTheBoardReachesTheSxHandler) {
  auto* sx = Locate<EFI_SMM_SX_DISPATCH2_PROTOCOL>(EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID);
  EFI_SMM_SX_REGISTER_CONTEXT s5{SxS5, SxEntry};
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(sx->Register(sx, [](EFI_HANDLE, const VOID*, VOID*, UINTN*) -> EFI_STATUS { gLog.push_back("S5"); return EFI_SUCCESS; }, &s5, &h), EFI_SUCCESS);
  board::SmiEvent e;
  e.source = board::SmiSource::kSleep;
  // The event carries the raw sleep type of the board, not an Sx number; the core must translate 7
  // to S5 for the handler to match.
  e.sleep_type = 7;
  board.DeliverSmi(e);
  EXPECT_EQ(gLog, (std::vector<std::string>{"S5"}));
}

TEST_F(SmmTest, ProtocolNotifyFunctionsAndUnhooking) {
  const EFI_GUID g = MakeGuid(93);
  VOID* reg = nullptr;
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&g, [](const EFI_GUID*, VOID* iface, EFI_HANDLE) -> EFI_STATUS {
    gLog.push_back("notified " + std::to_string(*static_cast<int*>(iface)));
    return EFI_SUCCESS;
  }, &reg), EFI_SUCCESS);
  int one = 1, two = 2;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h, const_cast<EFI_GUID*>(&g), EFI_NATIVE_INTERFACE, &one), EFI_SUCCESS);
  // A null function together with the token from the first registration removes the notification,
  // so installing the second interface must not add "notified 2" to the log.
  ASSERT_EQ(smst->SmmRegisterProtocolNotify(&g, nullptr, &reg), EFI_SUCCESS);
  EFI_HANDLE h2 = nullptr;
  ASSERT_EQ(smst->SmmInstallProtocolInterface(&h2, const_cast<EFI_GUID*>(&g), EFI_NATIVE_INTERFACE, &two), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"notified 1"}));
  // The SMM database is its own: DXE does not see the protocol.
  void* iface = nullptr;
  EXPECT_EQ(dxe->Handles().LocateProtocol(&g, nullptr, &iface), EFI_NOT_FOUND);
}

TEST_F(SmmTest, SmmDriverEntryRunsInSmm) {
  BOOLEAN inSmm = FALSE;
  EFI_SMM_SYSTEM_TABLE2* table = nullptr;
  // The entry point receives the system table as an untyped pointer and goes through boot services
  // to find the base protocol, as a driver would. It returns the status of the SMST lookup, so
  // that lookup has to succeed for the load to be reported as a success.
  loader.Register("SmmDriver", [&](void*, void* st) -> EFI_STATUS {
    EFI_SMM_BASE2_PROTOCOL* base = nullptr;
    EFI_GUID g = EFI_SMM_BASE2_PROTOCOL_GUID;
    auto* sys = static_cast<EFI_SYSTEM_TABLE*>(st);
    sys->BootServices->LocateProtocol(&g, nullptr, reinterpret_cast<VOID**>(&base));
    base->InSmm(base, &inSmm);
    return base->GetSmstLocation(base, &table);
  });
  ASSERT_EQ(smm->LoadDriver("SmmDriver"), EFI_SUCCESS);
  EXPECT_TRUE(inSmm);
  EXPECT_EQ(table, smst);
  // The SMM context lasts only while the entry point runs; once the load returns, the core must be
  // outside SMM again.
  EXPECT_FALSE(smm->InSmm());
  EXPECT_EQ(smm->LoadDriver("Missing"), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace cores::test
