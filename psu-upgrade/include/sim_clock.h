// Layout of the clock page shared between the tool and a board simulator.
//
// When the tool runs against simulators (see psu_env.h), every OS_ADPT_Sleep hands the
// requested milliseconds to the simulator through this page and waits until the
// simulator has advanced its clock and let its devices act; no real time passes. The
// page is a plain file mapped shared by both sides; the layout is the same in 32-bit
// and 64-bit builds.
#pragma once

#include <cstdint>

#define SIM_CLOCK_MAGIC 0x4B4C4353u  // "SCLK"

#pragma pack(push, 1)
typedef struct {
  uint32_t magic;
  uint32_t request_seq;  // bumped by the tool after writing sleep_ms
  uint32_t done_seq;     // set to request_seq by the simulator once the sleep is served
  uint32_t sleep_ms;     // length of the requested sleep
  uint64_t now_ns;       // simulator clock, written only by the simulator
  uint32_t sleeper_pid;  // process that made the last request (diagnostics)
  uint32_t reserved[9];
} SIM_CLOCK_PAGE;
#pragma pack(pop)
static_assert(sizeof(SIM_CLOCK_PAGE) == 64, "clock page layout");
