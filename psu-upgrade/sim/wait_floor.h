// The floor of an upgrade's duration: the waits and polls the upgrade flow and the FPGA
// driver prescribe, counted from the transfers the tool made on the wire:
//   - 3 s after the ISP enter frame, before its status read;
//   - 100 ms before every status poll of a block, 4 s before every final poll;
//   - the driver's engine polls: 1 ms for each read, 10 ms for each write (the least a
//     transfer waits: one poll).
// A run that sleeps exactly these waits and nothing else takes the floor; anything the
// tool adds (an extra poll, a longer sleep) shows as a duration above it.
#pragma once

#include <cstdint>
#include <vector>

#include "fpga_sim.h"

struct WaitFloor {
  uint64_t ms = 0;            // the floor
  uint64_t status_polls = 0;  // status reads of the ISP protocol
  uint64_t transfers = 0;     // transfers that completed or failed on the wire
};

WaitFloor wait_floor_of(const std::vector<WireRecord> &wire);
