// PortBuffer: a descriptor over a byte block that a port owns (or that a
// current read lends it), in linear or ring mode.
//
// Linear: bytes are appended at `fill` and taken from `consumed`
// (0 <= consumed <= fill <= size). Ring: `count` bytes stored from the read
// position; `in_flight` of them (counted from the read position) are handed
// to a network send and not yet confirmed, so they are neither free nor
// consumable. The mark is 4/5 of the size rounded down to a multiple of 4.
//
// Not thread-safe: the port lock guards every descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace portvane::serial {

class PortBuffer {
 public:
  enum class Mode : uint8_t { kLinear = 1, kRing = 2 };

  explicit PortBuffer(Mode mode = Mode::kLinear) : mode_(mode) {}
  PortBuffer(const PortBuffer&) = delete;
  PortBuffer& operator=(const PortBuffer&) = delete;

  Mode mode() const { return mode_; }
  // Allocates an owned block of size bytes (0 frees it); content is dropped.
  void Allocate(size_t size);
  // Lends an outside block (a current read's buffer); nothing is freed.
  void Attach(uint8_t* base, size_t size, Mode mode);
  void Release() { Allocate(0); }
  // Takes over an owned block prepared elsewhere (SET_QUEUE_SIZE).
  void Adopt(std::unique_ptr<uint8_t[]> block, size_t size);

  const uint8_t* base() const { return base_; }
  size_t size() const { return size_; }
  bool allocated() const { return base_ != nullptr; }

  // Empty; ring positions back to the base.
  void Reset();
  // Appends up to the free space; returns the number appended.
  size_t Append(const uint8_t* data, size_t n);
  bool AppendByte(uint8_t b) { return Append(&b, 1) == 1; }
  // Consumes n bytes from the front (clamped to what is consumable);
  // consumes nothing while bytes are in flight.
  size_t Consume(size_t n);
  // Copies up to n bytes from the front into out and consumes them.
  size_t Read(uint8_t* out, size_t n);
  size_t Free() const;
  // Bytes that can be consumed (stored and not in flight).
  size_t Available() const;
  // Stored bytes (ring count incl. in flight; linear fill - consumed).
  size_t Count() const;
  size_t fill() const { return fill_; }  // linear
  size_t consumed() const { return consumed_; }
  size_t in_flight() const { return in_flight_; }
  size_t Mark() const { return size_ / 5 * 4; }

  // The contiguous run of consumable bytes at the read position (after the
  // in-flight part); a copy takes at most two runs.
  std::span<const uint8_t> ContiguousRun() const;
  // Linear: the free tail at fill (for a receive that writes in place), and
  // the commit of n bytes written there.
  std::span<uint8_t> FreeTail();
  void Commit(size_t n);

  // In-flight handling (ring): marks n consumable bytes as handed to a send.
  size_t MarkInFlight(size_t n);
  // The send confirmed n in-flight bytes: they leave the ring.
  void Confirm(size_t n);
  // The send failed: n in-flight bytes become consumable again.
  void GiveBack(size_t n);
  // The in-flight bytes as at most two runs (for the send itself).
  std::span<const uint8_t> InFlightRun(size_t index) const;

  // Ring: removes the newest byte; returns false when empty.
  bool RemoveNewest(uint8_t* out = nullptr);
  // Replaces the newest byte (ring); returns false when empty.
  bool ReplaceNewest(uint8_t b);

  // Resizes the owned block keeping the content; a new size smaller than the
  // stored bytes fails (returns false) and changes nothing.
  bool Resize(size_t new_size);
  // The same into a block the caller allocated (of new_size bytes).
  bool ResizeInto(std::unique_ptr<uint8_t[]> block, size_t new_size);

 private:
  size_t FirstConsumable() const { return (read_ + in_flight_) % (size_ ? size_ : 1); }

  Mode mode_;
  std::unique_ptr<uint8_t[]> owned_;
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  // linear
  size_t fill_ = 0;
  size_t consumed_ = 0;
  // ring
  size_t count_ = 0;
  size_t read_ = 0;
  size_t write_ = 0;
  size_t in_flight_ = 0;
};

}  // namespace portvane::serial
