// The board side of the host bridge: a HOST_BRIDGE whose members call into
// the current board (Board::Current()).
#pragma once

#include <Host/HostBridge.h>

namespace board {

class Board;

// The table; the same for every board (members look the board up).
const HOST_BRIDGE* BoardHostBridge();

// Makes `board` current and returns the table.
const HOST_BRIDGE* HostBridgeFor(Board& board);

}  // namespace board
