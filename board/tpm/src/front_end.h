// Register front ends of the TPM at locality 0 (0xFED40000, 4 KiB), as the
// TCG PC Client platform TPM profile lays them out.
//
// FIFO (TPM 1.2 TIS and TPM 2.0):
//   0x00 TPM_ACCESS        bit 7 tpmRegValidSts, bit 5 activeLocality
//                          (write 1: relinquish), bit 1 requestUse (write 1),
//                          bit 0 tpmEstablishment
//   0x08 TPM_INT_ENABLE, 0x0C TPM_INT_VECTOR   storage (no interrupts)
//   0x14 TPM_INTF_CAPABILITY                   read-only
//   0x18 TPM_STS           bit 7 stsValid, 6 commandReady (write 1: request /
//                          abort), 5 tpmGo (write 1), 4 dataAvail, 3 expect,
//                          2 selfTestDone (2.0), 1 responseRetry (write 1);
//                          bits 23:8 burstCount; 2.0: bit 24 commandCancel
//                          (write 1), bits 27:26 tpmFamily = 01
//   0x24 TPM_DATA_FIFO     command and response bytes (0x80 XDATA on 2.0)
//   0x30 TPM_INTERFACE_ID  2.0: type 0 (FIFO); 1.2: all ones (no register)
//   0xF00 TPM_DID_VID, 0xF04 TPM_RID
// The states: idle -> (commandReady) ready -> (data) reception, expect set
// until paramSize bytes are in -> (tpmGo) execution -> completion, dataAvail
// until the response is read; commandReady in reception, execution or
// completion aborts to idle. TPM_STS and the FIFO of a locality that is not
// active read 0xFF and take no writes. Writes in the wrong state are dropped
// (data while expect is clear, tpmGo before the whole command is in).
//
// CRB (TPM 2.0):
//   0x00 TPM_LOC_STATE_0   bit 7 tpmRegValidSts, bits 4:2 activeLocality,
//                          bit 1 locAssigned, bit 0 tpmEstablished
//   0x08 TPM_LOC_CTRL_0    bit 0 requestAccess, bit 1 relinquish
//   0x0C TPM_LOC_STS_0     bit 0 Granted
//   0x30 TPM_CRB_INTF_ID_0 type 1 (CRB), version 1, CapCRB, selector CRB
//   0x40 TPM_CRB_CTRL_REQ_0    bit 0 cmdReady, bit 1 goIdle (self-clearing)
//   0x44 TPM_CRB_CTRL_STS_0    bit 0 tpmSts (fatal error), bit 1 tpmIdle
//   0x48 TPM_CRB_CTRL_CANCEL_0 bit 0: a written 1 cancels the running command
//   0x4C TPM_CRB_CTRL_START_0  bit 0: write 1 to start; reads 1 until done
//   0x58 command size, 0x5C/0x60 command address, 0x64 response size,
//   0x68 response address: the 3968-byte buffer at 0x80 (read-only)
// Control writes need the locality; START is taken only in the ready state
// with nothing running, buffer writes only in the ready state. The TPM
// clears CANCEL when it takes the next START or goIdle.
#pragma once

#include <cstdint>
#include <vector>

#include "board/bus.h"
#include "board/tpm/tpm.h"
#include "unit.h"

namespace board::tpm {

namespace fifo {
constexpr uint32_t kAccess = 0x00;
constexpr uint32_t kIntEnable = 0x08;
constexpr uint32_t kIntVector = 0x0C;
constexpr uint32_t kIntStatus = 0x10;
constexpr uint32_t kIntfCapability = 0x14;
constexpr uint32_t kSts = 0x18;
constexpr uint32_t kDataFifo = 0x24;
constexpr uint32_t kInterfaceId = 0x30;
constexpr uint32_t kXDataFifo = 0x80;
constexpr uint32_t kDidVid = 0xF00;
constexpr uint32_t kRid = 0xF04;

constexpr uint8_t kAccessEstablishment = 1u << 0;
constexpr uint8_t kAccessRequestUse = 1u << 1;
constexpr uint8_t kAccessActiveLocality = 1u << 5;
constexpr uint8_t kAccessValid = 1u << 7;

constexpr uint8_t kStsResponseRetry = 1u << 1;
constexpr uint8_t kStsSelfTestDone = 1u << 2;
constexpr uint8_t kStsExpect = 1u << 3;
constexpr uint8_t kStsDataAvail = 1u << 4;
constexpr uint8_t kStsGo = 1u << 5;
constexpr uint8_t kStsCommandReady = 1u << 6;
constexpr uint8_t kStsValid = 1u << 7;
constexpr uint8_t kSts3CommandCancel = 1u << 0;  // bit 24
constexpr uint8_t kSts3FamilyTpm20 = 1u << 2;    // bits 27:26 = 01
}  // namespace fifo

namespace crb {
constexpr uint32_t kLocState = 0x00;
constexpr uint32_t kLocCtrl = 0x08;
constexpr uint32_t kLocSts = 0x0C;
constexpr uint32_t kIntfId = 0x30;
constexpr uint32_t kCtrlExt = 0x38;
constexpr uint32_t kCtrlReq = 0x40;
constexpr uint32_t kCtrlSts = 0x44;
constexpr uint32_t kCtrlCancel = 0x48;
constexpr uint32_t kCtrlStart = 0x4C;
constexpr uint32_t kIntEnable = 0x50;
constexpr uint32_t kIntSts = 0x54;
constexpr uint32_t kCmdSize = 0x58;
constexpr uint32_t kCmdLaddr = 0x5C;
constexpr uint32_t kCmdHaddr = 0x60;
constexpr uint32_t kRspSize = 0x64;
constexpr uint32_t kRspAddr = 0x68;
constexpr uint32_t kDataBuffer = kCrbBufferOffset;

constexpr uint32_t kLocStateEstablished = 1u << 0;
constexpr uint32_t kLocStateAssigned = 1u << 1;
constexpr uint32_t kLocStateValid = 1u << 7;
constexpr uint32_t kLocCtrlRequest = 1u << 0;
constexpr uint32_t kLocCtrlRelinquish = 1u << 1;
constexpr uint32_t kLocStsGranted = 1u << 0;
constexpr uint32_t kReqCmdReady = 1u << 0;
constexpr uint32_t kReqGoIdle = 1u << 1;
constexpr uint32_t kStsFatal = 1u << 0;
constexpr uint32_t kStsIdle = 1u << 1;
}  // namespace crb

constexpr uint16_t kVendorId = 0x1014;
constexpr uint16_t kDeviceId = 0x0001;
constexpr uint8_t kRevision = 0x01;

class FrontEnd : public RegisterBlock {
 public:
  FrontEnd(const char* name, const BusContext* ctx, CommandUnit& unit);
  // Back to the power-on state (after PLTRST#): no locality, idle, no data.
  virtual void PowerOn() = 0;
  void ResetVolatile() override { PowerOn(); }

 protected:
  uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) override;
  void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) override;
  virtual uint8_t ReadByte(uint32_t offset, uint8_t stored) = 0;
  virtual void WriteByte(uint32_t offset, uint8_t value, unsigned width) = 0;

  CommandUnit& unit_;
};

class FifoFrontEnd : public FrontEnd {
 public:
  FifoFrontEnd(const BusContext* ctx, CommandUnit& unit, Family family, uint16_t burst);
  void PowerOn() override;

  enum class State : uint8_t { kIdle, kReady, kReception, kExecution, kCompletion };
  State state() const { return state_; }
  bool locality_active() const { return active_; }

 private:
  uint8_t ReadByte(uint32_t offset, uint8_t stored) override;
  void WriteByte(uint32_t offset, uint8_t value, unsigned width) override;
  bool IsFifo(uint32_t offset) const;
  uint8_t StatusByte() const;
  uint16_t BurstCount() const;
  uint32_t Expected() const;
  bool Expecting() const;
  void WriteStatus(uint8_t value);
  void Abort();
  void OnDone();

  Family family_;
  uint16_t burst_;
  State state_ = State::kIdle;
  bool active_ = false;
  std::vector<uint8_t> command_;
  size_t read_pos_ = 0;
};

class CrbFrontEnd : public FrontEnd {
 public:
  CrbFrontEnd(const BusContext* ctx, CommandUnit& unit);
  void PowerOn() override;

  bool idle() const { return idle_; }
  bool locality_assigned() const { return assigned_; }

 private:
  uint8_t ReadByte(uint32_t offset, uint8_t stored) override;
  void WriteByte(uint32_t offset, uint8_t value, unsigned width) override;
  uint32_t Register(uint32_t reg) const;
  void WriteRegister(uint32_t reg, uint32_t value);
  void OnDone();

  bool assigned_ = false;
  bool idle_ = true;
  bool cancel_ = false;
};

}  // namespace board::tpm
