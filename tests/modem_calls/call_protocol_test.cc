// The call protocol's transforms: identification messages and the data
// phase's escaping and decoding, whole, byte by byte and split anywhere.
#include "modem/call_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portvane::modem {
namespace {

std::string Ident(bool calling, uint8_t s10) {
  uint8_t b[kIdentLength];
  MakeIdentification(calling, s10, b);
  return std::string(b, b + kIdentLength);
}

// The message is a letter, M for the calling side and W for the other, then the digit 2 and S10 as
// three decimal digits. 20 is padded to 020, which gives M2020.
TEST(Identification, OwnMessage) {
  EXPECT_EQ(Ident(true, 20), "M2020");
  EXPECT_EQ(Ident(false, 2), "W2002");
  EXPECT_EQ(Ident(false, 255), "W2255");
}

// A calling reader accepts only W as the first letter, the other side only M. The keep-alive is
// two fifths of the peer's last three digits, taken modulo 256, rounded down and at least 1: 050
// gives 100 / 5 = 20, 002 gives 4 / 5 = 0 and so 1, and 999 becomes 231 and gives 92.
TEST(Identification, PeersMessages) {
  struct Case {
    bool calling;
    std::string peer;
    IdentReader::Step last;
    // The byte that causes a refusal is not counted: W20x0 fails at x with 3 taken, and X2020 with
    // none.
    size_t taken;    // bytes taken before the result
    uint8_t keep_alive;  // valid for kDone
  } cases[] = {
      {true, "W2020", IdentReader::Step::kDone, 5, 8},    // 2 x 20 / 5
      {true, "W2002", IdentReader::Step::kDone, 5, 1},    // 0.1 s
      {true, "W1000", IdentReader::Step::kDone, 5, 1},    // at least 1
      {true, "W2999", IdentReader::Step::kDone, 5, 92},   // 999 mod 256 = 231
      {false, "M9050", IdentReader::Step::kDone, 5, 20},
      {true, "X2020", IdentReader::Step::kBad, 0, 0},
      {true, "M2020", IdentReader::Step::kBad, 0, 0},     // own letter back
      {false, "W2020", IdentReader::Step::kBad, 0, 0},
      {true, "W0020", IdentReader::Step::kIncompatible, 1, 0},
      {true, "WA020", IdentReader::Step::kBad, 1, 0},
      {true, "W20x0", IdentReader::Step::kBad, 3, 0},
  };
  for (const Case& c : cases) {
    IdentReader r(c.calling);
    IdentReader::Step st = IdentReader::Step::kMore;
    for (char ch : c.peer) {
      st = r.Take(static_cast<uint8_t>(ch));
      // Stops at the first final result, so the reader is never given bytes beyond it.
      if (st != IdentReader::Step::kMore) break;
    }
    EXPECT_EQ(st, c.last) << c.peer;
    EXPECT_EQ(r.taken(), c.taken) << c.peer;
    if (st == IdentReader::Step::kDone) {
      EXPECT_EQ(r.keep_alive(), c.keep_alive) << c.peer;
    }
  }
}

// Encodes data the way the transmit path does.
std::vector<uint8_t> Encode(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  for (uint8_t b : data) {
    uint8_t e[2];
    const size_t n = EscapeDataByte(b, e);
    out.insert(out.end(), e, e + n);
  }
  return out;
}

std::vector<RxItem> Decode(RxDecoder& d, const std::vector<uint8_t>& wire) {
  std::vector<RxItem> items;
  for (uint8_t b : wire) {
    const RxItem it = d.Take(b);
    // The first half of an escape pair and an unknown code yield kNothing, so the list can be
    // shorter than the input.
    if (it.kind != RxKind::kNothing) items.push_back(it);
  }
  return items;
}

TEST(DataPhase, EscapingKnownAnswers) {
  // 3, 128 and 219 each become a pair that starts with 219, while 65 passes unchanged.
  EXPECT_EQ(Encode({3, 128, 219, 65}), (std::vector<uint8_t>{219, 252, 219, 255, 219, 221, 65}));
}

TEST(DataPhase, EveryByteSurvivesAndSplitsAnywhere) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(i));
  // Puts escaped values side by side, so that one pair directly follows another. The 256 values
  // take 259 bytes on the wire and these six take 12, 271 in all.
  data.insert(data.end(), {219, 219, 3, 128, 128, 219});
  const std::vector<uint8_t> wire = Encode(data);
  for (size_t split = 0; split <= wire.size(); ++split) {
    // One decoder takes both parts, since a cut between 219 and its partner works only if the
    // pending escape is kept from one call to the next.
    RxDecoder d;
    auto a = Decode(d, {wire.begin(), wire.begin() + static_cast<long>(split)});
    auto b = Decode(d, {wire.begin() + static_cast<long>(split), wire.end()});
    a.insert(a.end(), b.begin(), b.end());
    ASSERT_EQ(a.size(), data.size()) << split;
    for (size_t i = 0; i < data.size(); ++i) {
      ASSERT_EQ(a[i].kind, RxKind::kData);
      ASSERT_EQ(a[i].byte, data[i]);
    }
  }
}

TEST(DataPhase, SignallingKeepAliveAndUnknownCodes) {
  RxDecoder d;
  // A bare 128 is a keep-alive, while the other signals are pairs led by 219. The 17 bytes give
  // eight items: one keep-alive, six signals and the data byte 65.
  const auto items = Decode(d, {128, 219, 208, 219, 209, 219, 253, 219, 254, 219, 250, 219, 251,
                                219, 7, 65, 219});
  const RxKind expect[] = {RxKind::kKeepAlive, RxKind::kDtrOff, RxKind::kDtrOn, RxKind::kRtsOff,
                           RxKind::kRtsOn, RxKind::kBreakOff, RxKind::kBreakOn, RxKind::kData};
  ASSERT_EQ(items.size(), std::size(expect));
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].kind, expect[i]) << i;
  EXPECT_EQ(items.back().byte, 65);  // 219 7 was dropped
  EXPECT_TRUE(d.escaped());          // the final 219 waits for its partner
}

}  // namespace
}  // namespace portvane::modem
