/*
 * Owns at most one DXE core and one SMM core over a shared board, loader, variable store and
 * status code router. StartSmm hands SMM a raw pointer to the DXE core, so SMM is destroyed before
 * DXE.
 */
#include "cores/BoardCores.h"

#include "cores/BootRunner.h"

namespace cores {

BoardCores::BoardCores(const BoardCoresOptions& options)
    : board(options.board), loader(options.imageRoot, board.host_bridge()) {
  RestartDxe();
}

DxeCore& BoardCores::RestartDxe() {
  smm.reset();
  dxe.reset();
  dxe = std::make_unique<DxeCore>(BoardDxePlatform(board, loader, variables, statusCodes));
  return *dxe;
}

BoardCores::~BoardCores() {
  smm.reset();
  dxe.reset();
}

SmmCore& BoardCores::StartSmm(UINTN numberOfCpus) {
  smm.reset();
  SmmPlatform p;
  p.board = &board;
  p.loader = &loader;
  p.dxe = dxe.get();
  p.statusCodes = &statusCodes;
  p.variant = board.variant();
  p.numberOfCpus = numberOfCpus;
  smm = std::make_unique<SmmCore>(p);
  return *smm;
}

}  // namespace cores
