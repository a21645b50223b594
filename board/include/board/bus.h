// Buses and register storage: I/O ports (a 64 Ki-entry table), MMIO ranges
// (sorted, with a last-hit cache) and PCI configuration space (one space
// reached through ECAM and through ports 0xCF8/0xCFC).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/types.h"

namespace board {

class VirtualClock;

// Something that answers accesses at offsets of a mapped range.
class Target {
 public:
  virtual ~Target() = default;
  virtual uint64_t Read(uint64_t offset, unsigned width) = 0;
  virtual void Write(uint64_t offset, unsigned width, uint64_t value) = 0;
};

// What every bus shares: the clock (for log time stamps) and the log of
// unclaimed accesses (reads float to all-ones).
struct BusContext {
  const VirtualClock* clock = nullptr;
  RegisterLog unclaimed{8192};
  uint64_t now() const;
};

// Byte-addressed register storage with a write log. Per-byte masks decide
// which bits a write may change and which are write-1-to-clear. Wide
// accesses are composed from byte lanes, little-endian. Devices derive from
// it and override the hooks for behaviour (counters, side effects).
class RegisterBlock : public Target {
 public:
  RegisterBlock(std::string name, Space space, uint64_t log_base, size_t size, const BusContext* ctx);

  const std::string& name() const { return name_; }
  size_t size() const { return bytes_.size(); }
  // Address the log records for offset 0 (blocks that move set it again).
  void set_log_base(uint64_t base) { log_base_ = base; }
  uint64_t log_base() const { return log_base_; }
  RegisterLog& log() { return log_; }
  const RegisterLog& log() const { return log_; }

  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

  // Raw storage access without side effects or logging (model and tests).
  uint64_t Peek(uint64_t offset, unsigned width) const;
  void Poke(uint64_t offset, unsigned width, uint64_t value);

  // Masks over [offset, offset + width): bits set in `mask` get the rule.
  void SetWritableMask(uint64_t offset, unsigned width, uint64_t mask);
  void SetReadOnly(uint64_t offset, size_t length);
  void SetW1C(uint64_t offset, unsigned width, uint64_t mask);

  // Preset: storage and the values restored by ResetVolatile.
  void Preset(uint64_t offset, unsigned width, uint64_t value);
  // Called after every write (and the block's own behaviour) with the
  // value written and the storage before it; other models use it to act on
  // a register of this block (they may Poke the result).
  using WriteObserver = std::function<void(uint64_t offset, unsigned width, uint64_t written, uint64_t old)>;
  void AddWriteObserver(WriteObserver observer) { observers_.push_back(std::move(observer)); }

  // Persistent blocks keep their storage across board resets.
  void set_persistent(bool persistent) { persistent_ = persistent; }
  bool persistent() const { return persistent_; }
  virtual void ResetVolatile();

 protected:
  // Value a read returns; `stored` is the storage content.
  virtual uint64_t OnRead(uint64_t offset, unsigned width, uint64_t stored) {
    (void)offset;
    (void)width;
    return stored;
  }
  // Called after storage took a write; `written` is the value as written by
  // the caller and `old` the storage content before it.
  virtual void OnWrite(uint64_t offset, unsigned width, uint64_t written, uint64_t old) {
    (void)offset;
    (void)width;
    (void)written;
    (void)old;
  }
  uint64_t now() const { return ctx_ ? ctx_->now() : 0; }
  // Replaces the bytes of register [reg, reg + reg_width) inside an access
  // value of [offset, offset + width) with `reg_value`.
  static uint64_t Merge(uint64_t offset, unsigned width, uint64_t value, uint64_t reg, unsigned reg_width,
                        uint64_t reg_value);
  static bool Touches(uint64_t offset, unsigned width, uint64_t reg, unsigned reg_width) {
    return offset < reg + reg_width && offset + width > reg;
  }
  void LogWrite(uint64_t offset, unsigned width, uint64_t value);

  std::string name_;
  Space space_;
  uint64_t log_base_;
  const BusContext* ctx_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> defaults_;
  std::vector<uint8_t> writable_;
  std::vector<uint8_t> w1c_;
  RegisterLog log_;
  bool persistent_ = false;
  std::vector<WriteObserver> observers_;
};

class IoBus {
 public:
  explicit IoBus(BusContext* ctx);
  // Routes ports [first, first + count) to target, offsets from `first`.
  void Map(uint16_t first, uint32_t count, Target* target);
  void Unmap(uint16_t first, uint32_t count);
  Target* TargetAt(uint16_t port) const { return table_[port].target; }

  // Width 1, 2 or 4. Accesses that span two targets are composed per byte.
  uint64_t Read(uint16_t port, unsigned width);
  void Write(uint16_t port, unsigned width, uint64_t value);

 private:
  struct Entry {
    Target* target = nullptr;
    uint16_t first = 0;
  };
  BusContext* ctx_;
  std::array<Entry, 0x10000> table_{};
};

class MmioBus {
 public:
  explicit MmioBus(BusContext* ctx);
  // Adds a range; throws std::logic_error when it overlaps another.
  void Map(uint64_t base, uint64_t size, Target* target, std::string name);
  void Unmap(uint64_t base);
  // Target and offset for an address, or nullptr.
  Target* Find(uint64_t address, uint64_t* offset) const;
  // Name of the range holding `address`, or "".
  std::string RangeName(uint64_t address) const;
  bool Overlaps(uint64_t address, uint64_t length) const;

  // Width 1, 2, 4 or 8; returns false when nothing claims the address (the
  // caller decides between RAM, flash and the all-ones float).
  bool Read(uint64_t address, unsigned width, uint64_t* value);
  bool Write(uint64_t address, unsigned width, uint64_t value);

 private:
  struct Range {
    uint64_t base;
    uint64_t size;
    Target* target;
    std::string name;
  };
  BusContext* ctx_;
  std::vector<Range> ranges_;  // sorted by base
  mutable size_t last_ = 0;
};

// One PCI function: 4 KiB of configuration space.
class PciFunction : public RegisterBlock {
 public:
  PciFunction(std::string name, uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor, uint16_t device,
              uint32_t class_code, uint8_t revision, const BusContext* ctx);
  uint8_t bus() const { return bus_; }
  uint8_t dev() const { return dev_; }
  uint8_t fn() const { return fn_; }

 private:
  uint8_t bus_, dev_, fn_;
};

constexpr uint32_t PciBdf(uint8_t bus, uint8_t dev, uint8_t fn) {
  return (static_cast<uint32_t>(bus) << 8) | (static_cast<uint32_t>(dev & 0x1F) << 3) | (fn & 7);
}

class PciBus {
 public:
  static constexpr uint64_t kEcamBase = 0x80000000ULL;
  static constexpr uint64_t kEcamSize = 0x10000000ULL;  // 256 buses

  explicit PciBus(BusContext* ctx);
  void Add(PciFunction* function);
  PciFunction* Find(uint8_t bus, uint8_t dev, uint8_t fn) const;
  // A hidden function reads as absent (all-ones) and ignores writes.
  void SetHidden(uint8_t bus, uint8_t dev, uint8_t fn, bool hidden);
  bool IsHidden(uint8_t bus, uint8_t dev, uint8_t fn) const;

  // Configuration access by bus/dev/fn/register (width 1, 2 or 4).
  uint64_t Read(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg, unsigned width);
  void Write(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t reg, unsigned width, uint64_t value);

  // Targets to map: the ECAM window (MMIO) and ports 0xCF8-0xCFF (I/O).
  Target* ecam() { return &ecam_; }
  Target* io_ports() { return &io_; }
  uint32_t cf8_latch() const { return cf8_; }
  void ResetVolatile() { cf8_ = 0; }

 private:
  class Ecam : public Target {
   public:
    explicit Ecam(PciBus* bus) : bus_(bus) {}
    uint64_t Read(uint64_t offset, unsigned width) override;
    void Write(uint64_t offset, unsigned width, uint64_t value) override;
    PciBus* bus_;
  };
  class IoPorts : public Target {
   public:
    explicit IoPorts(PciBus* bus) : bus_(bus) {}
    uint64_t Read(uint64_t offset, unsigned width) override;
    void Write(uint64_t offset, unsigned width, uint64_t value) override;
    PciBus* bus_;
  };
  BusContext* ctx_;
  std::vector<PciFunction*> functions_;  // 64 Ki entries, by bdf
  std::vector<uint8_t> hidden_;
  uint32_t cf8_ = 0;
  Ecam ecam_{this};
  IoPorts io_{this};
};

}  // namespace board
