/*
 * Checks the byte buffer in its linear and ring modes, using runs of consecutive values so that a
 * lost or misplaced byte shows. Sending goes through MarkInFlight, which reserves the oldest
 * bytes, and then Confirm to drop them or GiveBack to make them consumable again. Receiving in
 * place writes into FreeTail and then calls Commit to make the bytes count. Each test builds its
 * own buffer, so no state is shared between them.
 */
#include "serial/port_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace portvane::serial {
namespace {

std::vector<uint8_t> Seq(size_t n, uint8_t from = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// Takes the consumable bytes only, not those in flight. The result shrinks to what Read returned,
// so a short read shows up as a shorter vector.
std::vector<uint8_t> Drain(PortBuffer& b) {
  std::vector<uint8_t> out(b.Available());
  out.resize(b.Read(out.data(), out.size()));
  return out;
}

TEST(PortBufferTest, LinearAppendConsumeAndFreeSpace) {
  PortBuffer b(PortBuffer::Mode::kLinear);
  b.Allocate(8);
  auto d = Seq(10);
  EXPECT_EQ(b.Append(d.data(), 10), 8u);  // only up to the free space
  EXPECT_EQ(b.Free(), 0u);
  EXPECT_EQ(b.Consume(3), 3u);
  EXPECT_EQ(b.consumed(), 3u);
  EXPECT_EQ(b.ContiguousRun().size(), 5u);
  EXPECT_EQ(b.ContiguousRun()[0], 3);
  EXPECT_EQ(b.Consume(100), 5u);
  EXPECT_EQ(b.Free(), 8u);  // fully consumed: back to empty
}

TEST(PortBufferTest, RingWrapsAndCopiesInTwoRuns) {
  PortBuffer b(PortBuffer::Mode::kRing);
  b.Allocate(10);
  auto d = Seq(8);
  ASSERT_EQ(b.Append(d.data(), 8), 8u);
  ASSERT_EQ(b.Consume(6), 6u);
  auto e = Seq(7, 100);
  // The old bytes 6 and 7 sit at positions 6 and 7. The new ones fill 8 and 9, then 0 to 4, so
  // draining must join runs of four and five bytes.
  ASSERT_EQ(b.Append(e.data(), 7), 7u);  // wraps around the end
  EXPECT_EQ(b.Count(), 9u);
  EXPECT_EQ(b.Free(), 1u);
  EXPECT_EQ(b.ContiguousRun().size(), 4u);  // positions 6..9
  auto out = Drain(b);
  std::vector<uint8_t> want = {6, 7, 100, 101, 102, 103, 104, 105, 106};
  EXPECT_EQ(out, want);
}

TEST(PortBufferTest, MarkIsFourFifthsRoundedToFour) {
  PortBuffer b(PortBuffer::Mode::kRing);
  // 128 * 4 / 5 is 102, rounded down to 100; for 7 it is 5, rounded down to 4.
  for (auto [size, mark] : std::vector<std::pair<size_t, size_t>>{{4096, 3276}, {128, 100}, {1024, 816}, {7, 4}}) {
    b.Allocate(size);
    EXPECT_EQ(b.Mark(), mark) << size;
  }
}

TEST(PortBufferTest, InFlightBytesAreNeitherFreeNorConsumableUntilConfirmed) {
  PortBuffer b(PortBuffer::Mode::kRing);
  b.Allocate(8);
  auto d = Seq(6);
  b.Append(d.data(), 6);
  b.Consume(4);
  b.Append(d.data(), 5);  // wraps: 2 old + 5 new
  // The content is 4, 5, 0, 1, 2, 3, 4. The first four go in flight and three stay consumable; the
  // eighth place is the only free one.
  EXPECT_EQ(b.MarkInFlight(4), 4u);
  EXPECT_EQ(b.Available(), 3u);
  EXPECT_EQ(b.Free(), 1u);
  auto r0 = b.InFlightRun(0);
  auto r1 = b.InFlightRun(1);
  EXPECT_EQ(r0.size() + r1.size(), 4u);
  EXPECT_EQ(r0[0], 4);
  // Give back two: they become consumable again.
  b.GiveBack(2);
  EXPECT_EQ(b.in_flight(), 2u);
  EXPECT_EQ(b.Available(), 5u);
  // GiveBack returned the newest bytes in flight, 0 and 1, so this confirms 4 and 5 and leaves 0
  // as the oldest.
  b.Confirm(2);
  EXPECT_EQ(b.Count(), 5u);
  EXPECT_EQ(b.Free(), 3u);
  EXPECT_EQ(b.ContiguousRun()[0], 0);  // the first new byte
}

TEST(PortBufferTest, RemoveAndReplaceNewest) {
  PortBuffer b(PortBuffer::Mode::kRing);
  b.Allocate(4);
  uint8_t x = 0;
  EXPECT_FALSE(b.RemoveNewest(&x));
  auto d = Seq(4, 10);
  b.Append(d.data(), 4);
  b.Consume(2);
  b.Append(d.data(), 1);  // newest sits at position 0 after the wrap
  EXPECT_TRUE(b.ReplaceNewest(0x55));
  EXPECT_TRUE(b.RemoveNewest(&x));
  EXPECT_EQ(x, 0x55);
  EXPECT_EQ(Drain(b), (std::vector<uint8_t>{12, 13}));
}

TEST(PortBufferTest, ResizeKeepsWrappedContent) {
  PortBuffer b(PortBuffer::Mode::kRing);
  b.Allocate(5);
  auto d = Seq(5);
  b.Append(d.data(), 5);
  b.Consume(3);
  b.Append(d.data(), 2);  // content 3,4,0,1 wrapped
  EXPECT_FALSE(b.Resize(3));  // smaller than the content: refused, unchanged
  EXPECT_EQ(b.Count(), 4u);
  // Growing has to put the wrapped content back in order, or the new space would open a gap
  // between 4 and 0.
  ASSERT_TRUE(b.Resize(16));
  EXPECT_EQ(b.size(), 16u);
  auto more = Seq(3, 50);
  EXPECT_EQ(b.Append(more.data(), 3), 3u);
  EXPECT_EQ(Drain(b), (std::vector<uint8_t>{3, 4, 0, 1, 50, 51, 52}));
}

TEST(PortBufferTest, LinearInFlightGiveBackAndAttachedBlock) {
  uint8_t block[6] = {};
  PortBuffer b(PortBuffer::Mode::kLinear);
  b.Attach(block, sizeof block, PortBuffer::Mode::kLinear);
  auto d = Seq(6, 1);
  b.Append(d.data(), 6);
  EXPECT_EQ(b.MarkInFlight(4), 4u);
  EXPECT_EQ(b.Available(), 2u);
  b.GiveBack(4);
  EXPECT_EQ(b.Available(), 6u);
  // The bytes landed in the caller's array, so an attached buffer works in that block and not in a
  // copy.
  EXPECT_EQ(block[5], 6);
  b.Attach(nullptr, 0, PortBuffer::Mode::kLinear);
  EXPECT_EQ(b.size(), 0u);
}

TEST(PortBufferTest, LinearConsumeKeepsBytesInFlight) {
  PortBuffer b(PortBuffer::Mode::kLinear);
  b.Allocate(6);
  auto d = Seq(6, 1);
  b.Append(d.data(), 6);
  ASSERT_EQ(b.MarkInFlight(4), 4u);
  // Nothing is consumed under a send, and the block is not handed out again.
  EXPECT_EQ(b.Consume(2), 0u);
  EXPECT_EQ(b.Free(), 0u);
  auto run = b.InFlightRun(0);
  EXPECT_EQ(std::vector<uint8_t>(run.begin(), run.end()), (std::vector<uint8_t>{1, 2, 3, 4}));
  // Confirming leaves two bytes. Consuming them empties the buffer, and the whole block becomes
  // free again.
  b.Confirm(4);
  EXPECT_EQ(b.Consume(2), 2u);
  EXPECT_EQ(b.Count(), 0u);
  EXPECT_EQ(b.Free(), 6u);
}

TEST(PortBufferTest, RingReceivesInPlaceAlsoBeforeItIsAllocated) {
  PortBuffer none(PortBuffer::Mode::kRing);
  EXPECT_TRUE(none.FreeTail().empty());
  none.Commit(0);  // a receive of nothing into a port without buffers
  EXPECT_EQ(none.Count(), 0u);

  PortBuffer b(PortBuffer::Mode::kRing);
  b.Allocate(4);
  auto d = Seq(3, 1);
  b.Append(d.data(), 3);
  EXPECT_EQ(b.Consume(2), 2u);
  auto tail = b.FreeTail();  // from the write position to the end
  ASSERT_EQ(tail.size(), 1u);
  tail[0] = 9;
  b.Commit(1);
  tail = b.FreeTail();  // wrapped to the base
  // Position 2 still holds the unread 3, so the free run stops after positions 0 and 1.
  ASSERT_EQ(tail.size(), 2u);
  tail[0] = 10;
  b.Commit(1);
  EXPECT_EQ(Drain(b), (std::vector<uint8_t>{3, 9, 10}));
}

}  // namespace
}  // namespace portvane::serial
