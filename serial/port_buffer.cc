/*
 * Keeps bytes in one block, either as a line that starts over when emptied or as a ring that
 * wraps, and hands them out from the front. Append, or FreeTail followed by Commit, adds bytes;
 * Consume and Read take them. A send uses MarkInFlight, then Confirm for what went out and
 * GiveBack for what did not. In a ring, bytes in flight still occupy space, and the positions
 * return to 0 when the last stored byte leaves.
 */
#include "serial/port_buffer.h"

#include <algorithm>
#include <cstring>

namespace portvane::serial {

void PortBuffer::Allocate(size_t size) {
  owned_.reset(size ? new uint8_t[size] : nullptr);
  base_ = owned_.get();
  size_ = size;
  Reset();
}

void PortBuffer::Attach(uint8_t* base, size_t size, Mode mode) {
  owned_.reset();
  mode_ = mode;
  base_ = base;
  // A null base forces size 0, so Free reports 0 and Append returns before it copies.
  size_ = base ? size : 0;
  Reset();
}

void PortBuffer::Adopt(std::unique_ptr<uint8_t[]> block, size_t size) {
  owned_ = std::move(block);
  base_ = owned_.get();
  size_ = base_ ? size : 0;
  Reset();
}

void PortBuffer::Reset() {
  fill_ = consumed_ = 0;
  count_ = read_ = write_ = in_flight_ = 0;
}

size_t PortBuffer::Free() const {
  // Space in front of consumed_ is not reused until the buffer runs empty: size 10, fill 8 and
  // consumed 5 leave 2 free, not 7.
  if (mode_ == Mode::kLinear) return size_ - fill_;
  return size_ - count_;  // count includes the in-flight bytes
}

size_t PortBuffer::Available() const {
  if (mode_ == Mode::kLinear) return fill_ - consumed_;
  return count_ - in_flight_;
}

size_t PortBuffer::Count() const { return mode_ == Mode::kLinear ? fill_ - consumed_ : count_; }

size_t PortBuffer::Append(const uint8_t* data, size_t n) {
  n = std::min(n, Free());
  if (n == 0) return 0;
  if (mode_ == Mode::kLinear) {
    std::memcpy(base_ + fill_, data, n);
    fill_ += n;
    return n;
  }
  // The copy splits at the end of the block. With size 8, write_ 6 and n 5, two bytes go to the
  // end, three to the base, and write_ becomes 11 % 8 = 3.
  size_t first = std::min(n, size_ - write_);
  std::memcpy(base_ + write_, data, first);
  if (n > first) std::memcpy(base_, data + first, n - first);
  write_ = (write_ + n) % size_;
  count_ += n;
  return n;
}

size_t PortBuffer::Consume(size_t n) {
  n = std::min(n, Available());
  // While bytes are in flight nothing else is consumed (in either mode):
  // the in-flight run must keep its place until the send is confirmed or
  // given back.
  if (in_flight_ != 0) return 0;
  if (mode_ == Mode::kLinear) {
    consumed_ += n;
    if (consumed_ == fill_) consumed_ = fill_ = 0;
    return n;
  }
  // The fallback to 1 keeps a ring without a block from dividing by zero.
  read_ = (read_ + n) % (size_ ? size_ : 1);
  count_ -= n;
  if (count_ == 0) read_ = write_ = 0;
  return n;
}

size_t PortBuffer::Read(uint8_t* out, size_t n) {
  size_t done = 0;
  // A ring that wraps needs two passes, one for each contiguous run.
  while (done < n) {
    std::span<const uint8_t> run = ContiguousRun();
    if (run.empty() || in_flight_ != 0) break;
    size_t k = std::min(run.size(), n - done);
    std::memcpy(out + done, run.data(), k);
    Consume(k);
    done += k;
  }
  return done;
}

std::span<const uint8_t> PortBuffer::ContiguousRun() const {
  if (mode_ == Mode::kLinear) return {base_ + consumed_, fill_ - consumed_};
  size_t avail = count_ - in_flight_;
  if (avail == 0) return {};
  size_t start = FirstConsumable();
  return {base_ + start, std::min(avail, size_ - start)};
}

std::span<uint8_t> PortBuffer::FreeTail() {
  if (mode_ == Mode::kLinear) return {base_ + fill_, size_ - fill_};
  if (count_ == size_) return {};
  return {base_ + write_, std::min(size_ - count_, size_ - write_)};
}

void PortBuffer::Commit(size_t n) {
  if (mode_ == Mode::kLinear) {
    fill_ = std::min(size_, fill_ + n);
    return;
  }
  n = std::min(n, size_ - count_);
  if (n == 0) return;  // also keeps an unallocated ring from dividing by 0
  write_ = (write_ + n) % size_;
  count_ += n;
}

size_t PortBuffer::MarkInFlight(size_t n) {
  n = std::min(n, Available());
  if (mode_ == Mode::kLinear) {
    // Linear buffers hand bytes out by consuming them; in flight is kept for
    // symmetry so that give-back can undo it.
    in_flight_ += n;
    consumed_ += n;
    return n;
  }
  in_flight_ += n;
  return n;
}

void PortBuffer::Confirm(size_t n) {
  n = std::min(n, in_flight_);
  in_flight_ -= n;
  if (mode_ == Mode::kLinear) {
    if (consumed_ == fill_ && in_flight_ == 0) consumed_ = fill_ = 0;
    return;
  }
  // The oldest in-flight bytes sit at read_, so confirming moves read_ over them and only now
  // frees their space.
  read_ = (read_ + n) % (size_ ? size_ : 1);
  count_ -= n;
  if (count_ == 0) read_ = write_ = 0;
}

void PortBuffer::GiveBack(size_t n) {
  n = std::min(n, in_flight_);
  // The newest in-flight bytes return; in a ring they sit at the end of the
  // in-flight run, which is where consumable bytes continue.
  in_flight_ -= n;
  if (mode_ == Mode::kLinear) consumed_ -= n;
}

std::span<const uint8_t> PortBuffer::InFlightRun(size_t index) const {
  if (in_flight_ == 0) return {};
  if (mode_ == Mode::kLinear) {
    if (index != 0) return {};
    return {base_ + consumed_ - in_flight_, in_flight_};
  }
  // With size 8, read_ 6 and 5 bytes in flight, run 0 is the two bytes at the end and run 1 the
  // three at the base.
  size_t first = std::min(in_flight_, size_ - read_);
  if (index == 0) return {base_ + read_, first};
  if (index == 1 && in_flight_ > first) return {base_, in_flight_ - first};
  return {};
}

bool PortBuffer::RemoveNewest(uint8_t* out) {
  if (mode_ == Mode::kLinear) {
    if (fill_ == consumed_) return false;
    --fill_;
    if (out) *out = base_[fill_];
    return true;
  }
  if (count_ == in_flight_) return false;
  // Adding size_ first keeps the unsigned value from going below zero: with size 8, write_ 0 steps
  // back to 7.
  write_ = (write_ + size_ - 1) % size_;
  if (out) *out = base_[write_];
  --count_;
  if (count_ == 0) read_ = write_ = 0;
  return true;
}

bool PortBuffer::ReplaceNewest(uint8_t b) {
  if (mode_ == Mode::kLinear) {
    if (fill_ == consumed_) return false;
    base_[fill_ - 1] = b;
    return true;
  }
  if (count_ == in_flight_) return false;
  base_[(write_ + size_ - 1) % size_] = b;
  return true;
}

bool PortBuffer::Resize(size_t new_size) {
  if (new_size < Count()) return false;
  return ResizeInto(std::unique_ptr<uint8_t[]>(new_size ? new uint8_t[new_size] : nullptr),
                    new_size);
}

bool PortBuffer::ResizeInto(std::unique_ptr<uint8_t[]> block, size_t new_size) {
  // Checked before anything is changed, so a refused resize leaves the old block and its content
  // in place. The caller's block is freed in that case.
  if (new_size < Count() || (new_size && !block)) return false;
  size_t kept = 0;
  size_t flight = in_flight_;
  if (mode_ == Mode::kLinear) {
    kept = fill_ - consumed_;
    if (kept) std::memcpy(block.get(), base_ + consumed_, kept);
    owned_ = std::move(block);
    base_ = owned_.get();
    size_ = new_size;
    consumed_ = 0;
    fill_ = kept;
    in_flight_ = 0;  // linear in-flight bytes were already taken out
    return true;
  }
  // Ring: copy every stored byte (in flight first) to the start.
  size_t first = std::min(count_, size_ - read_);
  if (first) std::memcpy(block.get(), base_ + read_, first);
  if (count_ > first) std::memcpy(block.get() + first, base_, count_ - first);
  kept = count_;
  owned_ = std::move(block);
  base_ = owned_.get();
  size_ = new_size;
  read_ = 0;
  count_ = kept;
  // When the content fills the new block exactly, the write position wraps to 0; count_ then tells
  // full from empty.
  write_ = new_size ? kept % new_size : 0;
  in_flight_ = flight;
  return true;
}

}  // namespace portvane::serial
