// A board with cores built by hand, for tests, tools and benchmarks that
// drive protocols and stand-ins without a whole boot: the board, an image
// loader over it, a variable store, a status-code router and a DXE core on
// them (as a boot sets one up), and an SMM core on request.
#pragma once

#include <Uefi.h>

#include <filesystem>
#include <memory>

#include "board/board.h"
#include "cores/DxeCore.h"
#include "cores/Loader.h"
#include "cores/SmmCore.h"
#include "cores/StatusCodeRouter.h"
#include "cores/VariableStore.h"

namespace cores {

struct BoardCoresOptions {
  board::BoardConfig board = {};
  std::filesystem::path imageRoot = DefaultImageRoot();  // where the loader finds images
};

struct BoardCores {
  explicit BoardCores(const BoardCoresOptions& options = {});
  BoardCores(const BoardCores&) = delete;
  BoardCores& operator=(const BoardCores&) = delete;
  ~BoardCores();

  // A fresh DXE core in place of the one running (any SMM core goes first).
  DxeCore& RestartDxe();
  // An SMM core on the board and the DXE core (one at a time; a second call
  // replaces the first). `numberOfCpus` 0 brings every thread of the board.
  SmmCore& StartSmm(UINTN numberOfCpus = 0);

  EFI_BOOT_SERVICES* BootServices() const { return dxe->BootServices(); }

  // The one instance of a protocol in the DXE (or SMM) database, or nullptr.
  template <typename T>
  T* Locate(EFI_GUID guid) const {
    void* p = nullptr;
    return BootServices()->LocateProtocol(&guid, nullptr, &p) == EFI_SUCCESS ? static_cast<T*>(p) : nullptr;
  }
  template <typename T>
  T* LocateSmm(EFI_GUID guid) const {
    void* p = nullptr;
    if (!smm) return nullptr;
    return smm->Smst()->SmmLocateProtocol(&guid, nullptr, &p) == EFI_SUCCESS ? static_cast<T*>(p) : nullptr;
  }

  board::Board board;
  ImageLoader loader;
  VariableStore variables;
  StatusCodeRouter statusCodes;
  std::unique_ptr<DxeCore> dxe;
  std::unique_ptr<SmmCore> smm;  // after the DXE core: it goes first
};

}  // namespace cores
