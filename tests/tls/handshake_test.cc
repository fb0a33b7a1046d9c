// The handshake and the record layer against OpenSSL's TLS 1.2 server in
// memory, and hand-built records for what a device may send.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <functional>
#include <string>

#include "tests/tls/hex.h"
#include "tests/tls/openssl_peer.h"
#include "tls/tessel.h"

namespace {

using tessel_test::Bytes;
using tessel_test::Hex;
using tessel_test::OpenSslPeer;
using tessel_test::ToHex;

// Default arguments of Client, and what most tests give the OpenSslPeer as well, so both ends
// agree unless a test passes something else.
const Bytes kPsk = Hex("00112233445566778899aabbccddeeff");
const std::string kIdentity = "lanbox-client";

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Owns the key and identity bytes that hs only points to, so they must live as long as hs is used.
// Copying a Client leaves the copy's hs pointing into the source; set hs.psk and hs.identity again
// before using it.
struct Client {
  TlsSession session;
  TlsHandshakeContext hs;
  Bytes psk;
  std::string identity;
  Bytes lastOut;

  explicit Client(Bytes key = kPsk, std::string id = kIdentity)
      : psk(std::move(key)), identity(std::move(id)) {
    EXPECT_EQ(tessel_session_init(&session, TESSEL_ROLE_CLIENT), TESSEL_OK);
    EXPECT_EQ(tessel_handshake_init(&hs, psk.data(), psk.size(),
                                    reinterpret_cast<const uint8_t*>(identity.data()),
                                    identity.size()),
              TESSEL_OK);
  }

  // One tessel_handshake call; output lands in lastOut.
  TesselResult Step(const Bytes& in, uint64_t* consumed, uint64_t capacity = 4096) {
    Bytes out(capacity);
    uint64_t written = 0;
    TesselResult r = tessel_handshake(&hs, &session, out.data(), capacity, &written, in.data(),
                                      in.size(), consumed);
    // Done on failure too: a call may write whole records and then run out of space, and those
    // bytes still have to reach the peer.
    out.resize(written);
    lastOut = out;
    return r;
  }

  Bytes Encrypt(const std::string& text) {
    // A protected record adds 29 bytes to its text: 5 of header, 8 of explicit nonce and 16 of
    // tag.
    Bytes out(text.size() + 29);
    uint64_t written = 0, consumed = 0;
    EXPECT_EQ(tessel_encrypt(&session, out.data(), out.size(), &written,
                             reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                             &consumed),
              TESSEL_OK);
    EXPECT_EQ(consumed, text.size());
    out.resize(written);
    return out;
  }

  // Opens every record in bytes; returns the application data.
  std::string DecryptAll(Bytes bytes) {
    // The argument is a copy because tessel_decrypt may change its input, as the flipped-bit test
    // shows; the caller's record stays as it was.
    std::string text;
    size_t at = 0;
    while (at < bytes.size()) {
      Bytes out(bytes.size());
      uint64_t n = 0, consumed = 0;
      TesselResult r = tessel_decrypt(&session, out.data(), out.size(), &n, bytes.data() + at,
                                      bytes.size() - at, &consumed);
      EXPECT_EQ(r, TESSEL_OK);
      // A failed call consumes nothing, so going on would repeat the same record forever.
      if (r != TESSEL_OK) break;
      text.append(reinterpret_cast<const char*>(out.data()), n);
      // Moves by the whole record and not by the text in it: for "one", n is 3 and consumed is 32.
      // An alert adds no text but is still stepped over.
      at += consumed;
    }
    return text;
  }
};

// How many of the available server bytes to hand over next, given how many
// were handed over so far.
using Delivery = std::function<size_t(size_t delivered, size_t available)>;

// Plays the handshake in memory. What the client writes goes to the peer, and the peer's answer
// queues in pending; bytes move on to the client only when it reports an incomplete message. Any
// other failure is returned at once, with serverBytes left unset.
TesselResult Drive(Client& c, OpenSslPeer& peer, const Delivery& deliver, size_t* serverBytes = nullptr) {
  Bytes in, pending;
  size_t delivered = 0;
  // The bound turns a handshake that makes no progress into a failed test instead of an endless
  // loop.
  for (int guard = 0; guard < 10000 && c.hs.state != tessel_client_hsk_done; ++guard) {
    uint64_t consumed = 0;
    TesselResult r = c.Step(in, &consumed);
    if (r != TESSEL_OK && r != TESSEL_INCOMPLETE_MESSAGE) return r;
    // An incomplete message consumes nothing, so its bytes stay here and the next delivery is
    // added behind them.
    in.erase(in.begin(), in.begin() + static_cast<long>(consumed));
    if (!c.lastOut.empty()) {
      peer.Feed(c.lastOut.data(), c.lastOut.size());
      Bytes answer = peer.Take();
      pending.insert(pending.end(), answer.begin(), answer.end());
    }
    if (r == TESSEL_INCOMPLETE_MESSAGE) {
      if (pending.empty()) return TESSEL_INCOMPLETE_MESSAGE;  // stuck: the peer has nothing more
      // At least one byte, or the loop would stand still, and at most what is queued, or the copy
      // would run past the end.
      size_t n = std::min(std::max<size_t>(deliver(delivered, pending.size()), 1), pending.size());
      in.insert(in.end(), pending.begin(), pending.begin() + static_cast<long>(n));
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
      delivered += n;
    }
  }
  // On success pending is empty, so this is the length of all the server sent; the split test
  // takes its range from it.
  if (serverBytes != nullptr) *serverBytes = delivered + pending.size();
  EXPECT_TRUE(in.empty() && pending.empty());
  return c.hs.state == tessel_client_hsk_done ? TESSEL_OK : TESSEL_UNSPECIFIED_ERROR;
}

const Delivery kWhole = [](size_t, size_t available) { return available; };
const Delivery kByteByByte = [](size_t, size_t) { return size_t{1}; };
// The offset counts over the server's whole output, not within one flight. With offset 100 and 81
// bytes queued, all 81 go first; the next delivery is cut to 19, and from then on everything
// queued is handed over.
Delivery SplitAt(size_t offset) {
  return [offset](size_t delivered, size_t available) {
    return delivered < offset ? std::min(offset - delivered, available) : available;
  };
}

// Needs a finished handshake. The sizes run from an empty record to 16384 bytes, the largest
// plaintext TLS allows in one record. Both directions go through the same session, so a record
// lost in one round would also break the rounds after it.
void ExpectDataBothWays(Client& c, OpenSslPeer& peer) {
  for (const std::string& text : {std::string("hello"), std::string(), std::string(1000, 'x'),
                                  std::string(16384, 'y')}) {
    Bytes record = c.Encrypt(text);
    ASSERT_EQ(record.size(), text.size() + 29);
    peer.Feed(record.data(), record.size());
    EXPECT_EQ(peer.Read(), text);
    // The empty text is tried from the client only; the peer answers it with "z", so there is
    // something to read back.
    peer.Write(text.empty() ? "z" : text);
    EXPECT_EQ(c.DecryptAll(peer.Take()), text.empty() ? "z" : text);
  }
}

TEST(TesselHandshake, AgainstOpenSslWithDataBothWays) {
  Client c;
  OpenSslPeer peer(kPsk, kIdentity);
  ASSERT_EQ(Drive(c, peer, kWhole), TESSEL_OK);
  EXPECT_TRUE(peer.HandshakeDone());
  EXPECT_EQ(peer.SeenIdentity(), kIdentity);
  ExpectDataBothWays(c, peer);
}

TEST(TesselHandshake, TranscriptWholeByteByByteAndSplitAtEveryOffset) {
  size_t total = 0;
  {
    Client c;
    OpenSslPeer peer(kPsk, kIdentity);
    // This first run only measures how many bytes the server sends.
    ASSERT_EQ(Drive(c, peer, kWhole, &total), TESSEL_OK);
  }
  // With a total of 0 or 1 the loop below would add no split, and the test would pass without
  // trying any.
  ASSERT_GT(total, 100u);
  std::vector<std::pair<std::string, Delivery>> ways = {{"byte by byte", kByteByByte}};
  // Runs from 1 to total - 1, so both pieces hold at least one byte. Each split gets a new client
  // and peer, because a finished pair cannot be used for another handshake.
  for (size_t k = 1; k < total; ++k) ways.emplace_back("split at " + std::to_string(k), SplitAt(k));
  for (const auto& [name, how] : ways) {
    Client c;
    OpenSslPeer peer(kPsk, kIdentity);
    ASSERT_EQ(Drive(c, peer, how), TESSEL_OK) << name;
    ASSERT_TRUE(peer.HandshakeDone()) << name;
    // A short exchange after each handshake shows that both sides also ended with the same keys
    // and record counts.
    Bytes record = c.Encrypt("ping");
    peer.Feed(record.data(), record.size());
    ASSERT_EQ(peer.Read(), "ping") << name;
    peer.Write("pong");
    ASSERT_EQ(c.DecryptAll(peer.Take()), "pong") << name;
  }
}

TEST(TesselHandshake, CopyOfTheContextsTakenMidwayFinishesTheHandshake) {
  Client c;
  OpenSslPeer peer(kPsk, kIdentity);
  uint64_t consumed = 0;
  ASSERT_EQ(c.Step({}, &consumed), TESSEL_OK);
  peer.Feed(c.lastOut.data(), c.lastOut.size());
  Client copy = c;  // plain values: the copy carries on where the original stood
  // The copied pointers still lead into c's buffers; from here on the copy uses its own.
  copy.hs.psk = copy.psk.data();
  copy.hs.identity = reinterpret_cast<const uint8_t*>(copy.identity.data());
  OpenSslPeer* p = &peer;
  Bytes flight = p->Take();
  Bytes in = flight;
  while (copy.hs.state != tessel_client_hsk_done) {
    TesselResult r = copy.Step(in, &consumed);
    // An incomplete message would be a failure here: the peer's flights are handed over whole, and
    // the steps that only write need no input.
    ASSERT_TRUE(r == TESSEL_OK) << r;
    in.erase(in.begin(), in.begin() + static_cast<long>(consumed));
    if (!copy.lastOut.empty()) {
      peer.Feed(copy.lastOut.data(), copy.lastOut.size());
      Bytes more = peer.Take();
      in.insert(in.end(), more.begin(), more.end());
    }
  }
  EXPECT_TRUE(peer.HandshakeDone());
}

TEST(TesselHandshake, WrongKeyEndsWithTheServersAlert) {
  Client c(Hex("ffeeddccbbaa99887766554433221100"));
  OpenSslPeer peer(kPsk, kIdentity);
  // The server cannot verify a Finished made with another key and answers with an alert. It comes
  // while the client waits for ChangeCipherSpec, so the client reports an unexpected message and
  // stays in the state it reached by sending its own Finished.
  EXPECT_EQ(Drive(c, peer, kWhole), TESSEL_UNEXPECTED_MESSAGE);
  EXPECT_EQ(c.hs.state, tessel_client_sent_finished);
}

TEST(TesselHandshake, IdentityOf256Bytes) {
  // 256 is the first length that needs the high byte of the two-byte length field; with the low
  // byte alone it would read as 0.
  std::string identity(256, 'i');
  Client c(kPsk, identity);
  OpenSslPeer peer(kPsk, identity);
  ASSERT_EQ(Drive(c, peer, kWhole), TESSEL_OK);
  EXPECT_EQ(peer.SeenIdentity(), identity);
  ExpectDataBothWays(c, peer);
}

TEST(TesselHandshake, CloseNotifyReachesThePeer) {
  Client c;
  OpenSslPeer peer(kPsk, kIdentity);
  ASSERT_EQ(Drive(c, peer, kWhole), TESSEL_OK);
  uint8_t out[64];
  uint64_t n = 0;
  // One byte short of 31, which is the 29 bytes of overhead and the 2 of the alert. The refused
  // call must not count as a record, or the peer could not open the one sent next.
  EXPECT_EQ(tessel_close_notify(&c.session, out, 30, &n), TESSEL_BUFFER_TOO_SMALL);
  ASSERT_EQ(tessel_close_notify(&c.session, out, sizeof out, &n), TESSEL_OK);
  ASSERT_EQ(n, 31u);
  peer.Feed(out, n);
  EXPECT_EQ(peer.Read(), "");
  EXPECT_TRUE(peer.ReceivedShutdown());
}

// ---- hand-built server records -------------------------------------------

Bytes Record(uint8_t type, const Bytes& payload) {
  // Record header: type, version 3.3 and the payload length, high byte first. An empty
  // ServerHelloDone becomes 16 03 03 00 04 0e 00 00 00, 9 bytes in all.
  Bytes r = {type, 0x03, 0x03, static_cast<uint8_t>(payload.size() >> 8),
             static_cast<uint8_t>(payload.size())};
  return Cat({r, payload});
}

Bytes Message(uint8_t type, const Bytes& body) {
  // Handshake header: type and a three-byte length, high byte first. A body of 70 bytes gives 00
  // 00 46.
  Bytes m = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size())};
  return Cat({m, body});
}

// The defaults give a body the client accepts, so a test can spoil one field at a time. Its length
// is 2 + 32 + 1 + 32 + 2 + 1 = 70 bytes, or 79 as a full record with both headers.
Bytes ServerHelloBody(size_t sessionIdLength = 32, Bytes suite = {0xC0, 0xA4},
                      uint8_t compression = 0, Bytes version = {3, 3}) {
  Bytes body = version;
  Bytes random(32, 0x5A);
  Bytes sid(sessionIdLength, 0x11);
  return Cat({body, random, {static_cast<uint8_t>(sessionIdLength)}, sid, suite, {compression}});
}

Bytes WithByte(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

const Bytes kServerHelloDone = Record(22, Message(14, {}));

// A client that has sent its ClientHello.
void StartClient(Client& c) {
  // The ASSERTs here return from this helper only; a calling test goes on after a failure.
  uint64_t consumed = 0;
  ASSERT_EQ(c.Step({}, &consumed), TESSEL_OK);
  // 5 bytes of record header, 4 of message header and 41 of body.
  ASSERT_EQ(c.lastOut.size(), 50u);
  ASSERT_EQ(c.hs.state, tessel_client_sent_clienthello);
}

TEST(TesselHandshake, ClientHelloAsSent) {
  Client c;
  StartClient(c);
  const Bytes& h = c.lastOut;
  // Everything before the random is fixed: record length 0x2d = 45, message length 0x29 = 41,
  // version 3.3. The random fills bytes 11 to 42 and can only be compared with the copy in hs.
  EXPECT_EQ(ToHex(Bytes(h.begin(), h.begin() + 11)), "160303002d010000290303");
  EXPECT_EQ(ToHex(Bytes(h.begin() + 11, h.begin() + 43)), ToHex(c.hs.clientRandom, 32));
  // An empty session id, a suite list of 2 bytes with C0A4, and one compression method, 0. The
  // hello ends there, without extensions.
  EXPECT_EQ(ToHex(Bytes(h.begin() + 43, h.end())), "000002c0a40100");
}

struct ServerHelloCase {
  const char* name;
  Bytes input;
  TesselResult result;
};

TEST(TesselHandshake, ServerHelloChecks) {
  const Bytes hello = Message(2, ServerHelloBody());
  // A block of 5 bytes holding extension ff01 with one byte of data. The message length covers it,
  // so the extension itself is what gets refused.
  const Bytes withExtension = Message(2, Cat({ServerHelloBody(), Hex("0005ff01000100")}));
  // Rows are built to be wrong in one place. In the one with the overlong session id, 34 bytes of
  // value 3 also read as version 3.3, so only the length of 40 with 3 bytes left is at fault.
  // Hex("02000030") announces a body of 48 bytes and ends right after the message header.
  const ServerHelloCase cases[] = {
      {"session id of 32", Record(22, hello), TESSEL_OK},
      {"empty session id", Record(22, Message(2, ServerHelloBody(0))), TESSEL_OK},
      {"an extension", Record(22, withExtension), TESSEL_INVALID_MESSAGE},
      {"ServerHello and ServerHelloDone in one record",
       Record(22, Cat({hello, Message(14, {})})), TESSEL_INVALID_MESSAGE},
      {"other suite", Record(22, Message(2, ServerHelloBody(32, {0x00, 0xA8}))),
       TESSEL_INVALID_MESSAGE},
      {"compression", Record(22, Message(2, ServerHelloBody(32, {0xC0, 0xA4}, 1))),
       TESSEL_INVALID_MESSAGE},
      {"TLS 1.1", Record(22, Message(2, ServerHelloBody(32, {0xC0, 0xA4}, 0, {3, 2}))),
       TESSEL_INVALID_MESSAGE},
      {"session id longer than the body", Record(22, Message(2, Cat({Bytes(34, 3), {40}, Bytes(3)}))),
       TESSEL_INVALID_MESSAGE},
      {"message length beyond the record", Record(22, Hex("02000030")), TESSEL_INVALID_MESSAGE},
      {"record version 3.1", WithByte(Record(22, hello), 2, 0x01), TESSEL_INVALID_MESSAGE},
      {"record type 24", Record(24, hello), TESSEL_INVALID_MESSAGE},
      {"an alert", Record(21, Hex("0228")), TESSEL_UNEXPECTED_MESSAGE},
      {"ServerHelloDone first", kServerHelloDone, TESSEL_UNEXPECTED_MESSAGE},
  };
  for (const ServerHelloCase& k : cases) {
    // Every prefix first: a short header waits, a bad header is refused as
    // soon as its five bytes are there, anything else waits for the whole
    // record. None of it is consumed or moves the state.
    const bool badHeader = k.input[0] < 20 || k.input[0] > 23 || k.input[2] != 0x03;
    for (size_t n = 0; n < k.input.size(); ++n) {
      Client c;
      StartClient(c);
      // Starts at 99 so that the check for 0 proves the call wrote it.
      uint64_t consumed = 99;
      TesselResult expected = n >= 5 && badHeader ? k.result : TESSEL_INCOMPLETE_MESSAGE;
      ASSERT_EQ(c.Step(Bytes(k.input.begin(), k.input.begin() + static_cast<long>(n)), &consumed),
                expected) << k.name << " prefix " << n;
      ASSERT_EQ(consumed, 0u);
      ASSERT_EQ(c.hs.state, tessel_client_sent_clienthello);
    }
    Client c;
    StartClient(c);
    uint64_t consumed = 99;
    EXPECT_EQ(c.Step(k.input, &consumed), k.result) << k.name;
    EXPECT_EQ(consumed, k.result == TESSEL_OK ? k.input.size() : 0u) << k.name;
    EXPECT_EQ(c.hs.state, k.result == TESSEL_OK ? tessel_client_received_serverhello
                                                : tessel_client_sent_clienthello)
        << k.name;
  }
}

TEST(TesselHandshake, ServerKeyExchangeAfterServerHelloIsRefused) {
  Client c;
  StartClient(c);
  uint64_t consumed = 0;
  ASSERT_EQ(c.Step(Record(22, Message(2, ServerHelloBody())), &consumed), TESSEL_OK);
  // A well-formed ServerKeyExchange: the two-byte length 4 and four bytes of hint. It is refused
  // for its type and not for its shape.
  Bytes hint = Record(22, Message(12, Hex("0004 68696e74")));
  EXPECT_EQ(c.Step(hint, &consumed), TESSEL_UNEXPECTED_MESSAGE);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(c.hs.state, tessel_client_received_serverhello);
  // The refusal above left the state alone, so the client still waits for ServerHelloDone. One
  // with a body byte is malformed, since that message has to be empty.
  EXPECT_EQ(c.Step(Record(22, Message(14, Hex("00"))), &consumed), TESSEL_INVALID_MESSAGE);
}

TEST(TesselHandshake, PartialRecordThenTheRest) {
  Client c;
  StartClient(c);
  Bytes hello = Record(22, Message(2, ServerHelloBody()));
  uint64_t consumed = 99;
  // Nothing, a header one byte short, the header alone, and the 79-byte record one byte short.
  for (size_t n : {0u, 4u, 5u, 78u}) {
    EXPECT_EQ(c.Step(Bytes(hello.begin(), hello.begin() + static_cast<long>(n)), &consumed),
              TESSEL_INCOMPLETE_MESSAGE) << n;
    EXPECT_EQ(consumed, 0u);
  }
  // The whole record and more: only the record is taken.
  EXPECT_EQ(c.Step(Cat({hello, kServerHelloDone}), &consumed), TESSEL_OK);
  EXPECT_EQ(consumed, hello.size());
  EXPECT_EQ(hello.size(), 70u + 9u);
  EXPECT_EQ(c.Step(kServerHelloDone, &consumed), TESSEL_OK);
  EXPECT_EQ(consumed, 9u);
  EXPECT_EQ(c.hs.state, tessel_client_received_serverhellodone);
}

// A client that has read a hand-built ServerHello and ServerHelloDone.
void ToKeyExchange(Client& c) {
  // Leaves the client ready to write ClientKeyExchange, ChangeCipherSpec and Finished in one call
  // with no input. No server stands behind it, so it can go no further than waiting for the
  // answer.
  StartClient(c);
  uint64_t consumed = 0;
  ASSERT_EQ(c.Step(Record(22, Message(2, ServerHelloBody())), &consumed), TESSEL_OK);
  ASSERT_EQ(c.Step(kServerHelloDone, &consumed), TESSEL_OK);
}

TEST(TesselHandshake, ClientKeyExchangeOfA300ByteIdentity) {
  std::string identity;
  for (int i = 0; i < 300; ++i) identity += static_cast<char>('a' + i % 26);
  Client c(kPsk, identity);
  ToKeyExchange(c);
  uint64_t consumed = 0;
  ASSERT_EQ(c.Step({}, &consumed), TESSEL_OK);
  // 311 is 5 + 4 + 2 + 300 for the headers, the identity's length field and the identity; 6 is a
  // header and one byte; 45 is the 16-byte Finished message and 29 of overhead.
  ASSERT_EQ(c.lastOut.size(), 311u + 6u + 45u) << "ClientKeyExchange, ChangeCipherSpec, Finished";
  // The three lengths nest: 0x012c = 300 for the identity, 0x012e = 302 with its length field,
  // 0x0132 = 306 with the message header.
  Bytes expected = Cat({Hex("16 0303 0132  10 00012e  012c"),
                        Bytes(identity.begin(), identity.end()), Hex("14 0303 0001 01")});
  EXPECT_EQ(ToHex(Bytes(c.lastOut.begin(), c.lastOut.begin() + 317)), ToHex(expected));
  const Bytes finished(c.lastOut.begin() + 317, c.lastOut.end());
  // Length 0x28 = 40 is 8 of nonce, 16 of message and 16 of tag. Only these 13 bytes are compared,
  // as the rest depends on the random values.
  EXPECT_EQ(ToHex(Bytes(finished.begin(), finished.begin() + 13)), "16030300280000000000000000")
      << "protected handshake record, explicit nonce 0";
  EXPECT_EQ(c.hs.state, tessel_client_sent_finished);
  // Finished is the one protected record sent so far; it used number 0, so the count now stands at
  // 1.
  EXPECT_EQ(c.session.states[1].sequence, 1u);
}

Bytes OpenSslPrf(const Bytes& secret, const std::string& label, const Bytes& seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // OpenSSL's TLS1-PRF has no parameter for the label, so label and seed go in as one seed, the
  // label first.
  Bytes full = Cat({Bytes(label.begin(), label.end()), seed});
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, full.data(), full.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(TesselHandshake, MasterSecretFromThe36BytePremasterOfA16BytePsk) {
  Client c;
  ToKeyExchange(c);
  uint64_t consumed = 0;
  ASSERT_EQ(c.Step({}, &consumed), TESSEL_OK);
  // The layout for a plain pre-shared key: the key's length, as many zero bytes, the length again,
  // then the key. For 16 bytes that is 2 + 16 + 2 + 16 = 36.
  Bytes premaster = Cat({Hex("0010"), Bytes(16, 0), Hex("0010"), kPsk});
  ASSERT_EQ(premaster.size(), 36u);
  // Client random first, then server random; the other order gives a different secret.
  Bytes seed = Cat({Bytes(c.hs.clientRandom, c.hs.clientRandom + 32),
                    Bytes(c.hs.serverRandom, c.hs.serverRandom + 32)});
  EXPECT_EQ(ToHex(c.hs.masterSecret, 48), ToHex(OpenSslPrf(premaster, "master secret", seed, 48)));
}

TEST(TesselHandshake, OutputSpaceOfEachWritingStep) {
  {
    Client c;
    uint64_t consumed = 0;
    // One byte less than the ClientHello needs; the state does not move.
    EXPECT_EQ(c.Step({}, &consumed, 49), TESSEL_UNSPECIFIED_ERROR);
    EXPECT_EQ(c.hs.state, tessel_client_empty);
  }
  // With a 10-byte identity the three records take 21, 6 and 45 bytes. Each capacity ends inside
  // one of them: the records before it are written and the state stands after the last whole one.
  // For Finished the result depends on the space left: 20 bytes give TESSEL_BUFFER_TOO_SMALL, 44
  // give TESSEL_INVALID_PARAMETER.
  struct Case {
    uint64_t capacity;
    TesselResult result;
    size_t written;
    int32_t state;
  } cases[] = {
      {10 + 11 - 1, TESSEL_BUFFER_TOO_SMALL, 0, tessel_client_received_serverhellodone},
      {10 + 11 + 5, TESSEL_BUFFER_TOO_SMALL, 21, tessel_client_sent_clientkeyexchange},
      {10 + 11 + 6 + 20, TESSEL_BUFFER_TOO_SMALL, 27, tessel_client_sent_changecipherspec},
      {10 + 11 + 6 + 44, TESSEL_INVALID_PARAMETER, 27, tessel_client_sent_changecipherspec},
      {10 + 11 + 6 + 45, TESSEL_OK, 72, tessel_client_sent_finished},
  };
  for (const Case& k : cases) {
    Client c(kPsk, "ten-bytes!");
    ToKeyExchange(c);
    uint64_t consumed = 0;
    EXPECT_EQ(c.Step({}, &consumed, k.capacity), k.result) << k.capacity;
    EXPECT_EQ(c.lastOut.size(), k.written) << k.capacity;
    EXPECT_EQ(c.hs.state, k.state) << k.capacity;
  }
  // A failed step is taken up again by the next call.
  Client c(kPsk, "ten-bytes!");
  ToKeyExchange(c);
  uint64_t consumed = 0;
  // 26 bytes hold ClientKeyExchange only. The next call writes the other two records, 6 + 45 = 51
  // bytes, and does not repeat the first, so a caller must send what a failed call wrote.
  ASSERT_EQ(c.Step({}, &consumed, 26), TESSEL_BUFFER_TOO_SMALL);
  ASSERT_EQ(c.Step({}, &consumed, 100), TESSEL_OK);
  EXPECT_EQ(c.lastOut.size(), 51u);
}

TEST(TesselHandshake, EmptyIdentityIsAConfigurationError) {
  Client c(kPsk, "");
  ToKeyExchange(c);
  uint64_t consumed = 0;
  // tessel_handshake_init accepted the empty identity; the error comes only when ClientKeyExchange
  // is due, and nothing is written.
  EXPECT_EQ(c.Step({}, &consumed), TESSEL_INVALID_CONFIGURATION);
  EXPECT_TRUE(c.lastOut.empty());
}

TEST(TesselHandshake, CallerErrorsRolesAndStates) {
  Client c;
  uint8_t out[64];
  uint64_t n = 0, consumed = 0;
  EXPECT_EQ(tessel_handshake(nullptr, &c.session, out, 64, &n, nullptr, 0, &consumed),
            TESSEL_INVALID_PARAMETER);
  EXPECT_EQ(tessel_handshake(&c.hs, nullptr, out, 64, &n, nullptr, 0, &consumed),
            TESSEL_INVALID_PARAMETER);
  EXPECT_EQ(tessel_session_init(&c.session, 2), TESSEL_INVALID_CONFIGURATION);
  EXPECT_EQ(tessel_session_init(nullptr, 0), TESSEL_INVALID_PARAMETER);
  EXPECT_EQ(tessel_handshake_init(nullptr, nullptr, 0, nullptr, 0), TESSEL_INVALID_PARAMETER);

  TlsSession server;
  ASSERT_EQ(tessel_session_init(&server, TESSEL_ROLE_SERVER), TESSEL_OK);
  EXPECT_EQ(server.writeState, 0);
  EXPECT_EQ(server.readState, 1);
  // A server session can be set up and used for records, but the handshake runs for clients only.
  // A role that is neither of the two is reported as a configuration error instead.
  EXPECT_EQ(tessel_handshake(&c.hs, &server, out, 64, &n, nullptr, 0, &consumed),
            TESSEL_NOT_IMPLEMENTED);
  server.role = 7;
  EXPECT_EQ(tessel_handshake(&c.hs, &server, out, 64, &n, nullptr, 0, &consumed),
            TESSEL_INVALID_CONFIGURATION);

  // State numbers the client handshake has no step for are refused.
  for (int32_t state : {-1, 10, 19, 100}) {
    Client k;
    k.hs.state = state;
    EXPECT_EQ(k.Step({}, &consumed), TESSEL_UNSPECIFIED_ERROR) << state;
  }
  Client k;
  // The role in the handshake context is checked apart from the session's role and gives a
  // different result.
  k.hs.role = TESSEL_ROLE_SERVER;
  EXPECT_EQ(k.Step({}, &consumed), TESSEL_UNSPECIFIED_ERROR);
  Client done;
  done.hs.state = tessel_client_hsk_done;
  // A finished handshake returns success and leaves the input alone. A caller must therefore stop
  // on the state; waiting for consumed to grow would never end.
  EXPECT_EQ(done.Step(Hex("1603030000"), &consumed), TESSEL_OK);
  EXPECT_EQ(consumed, 0u);
  EXPECT_TRUE(done.lastOut.empty());
}

// A client that has finished the handshake with an in-memory OpenSSL server.
struct Connected {
  Client c;
  OpenSslPeer peer{kPsk, kIdentity};
  // ASSERT cannot be used in a constructor, so a failed handshake is reported here and the test
  // still runs on.
  Connected() { EXPECT_EQ(Drive(c, peer, kWhole), TESSEL_OK); }
};

TEST(TesselHandshake, ChangeCipherSpecAndFinishedInOneInput) {
  Client c;
  OpenSslPeer peer(kPsk, kIdentity);
  uint64_t consumed = 0;
  ASSERT_EQ(c.Step({}, &consumed), TESSEL_OK);
  peer.Feed(c.lastOut.data(), c.lastOut.size());
  Bytes flight = peer.Take();
  // Takes the ServerHello only, although ServerHelloDone is in the same input; the rest is handed
  // over again below.
  ASSERT_EQ(c.Step(flight, &consumed), TESSEL_OK);
  flight.erase(flight.begin(), flight.begin() + static_cast<long>(consumed));
  ASSERT_EQ(c.Step(flight, &consumed), TESSEL_OK);
  ASSERT_EQ(c.Step({}, &consumed), TESSEL_OK);  // ClientKeyExchange, ChangeCipherSpec, Finished
  peer.Feed(c.lastOut.data(), c.lastOut.size());
  Bytes last = peer.Take();
  // 6 bytes of ChangeCipherSpec and 45 of Finished.
  ASSERT_EQ(last.size(), 51u);
  ASSERT_EQ(c.Step(last, &consumed), TESSEL_OK);
  EXPECT_EQ(consumed, 6u) << "the Finished behind it waits for the next call";
  EXPECT_EQ(c.hs.state, tessel_client_received_changecipherspec);
  last.erase(last.begin(), last.begin() + 6);
  ASSERT_EQ(c.Step(last, &consumed), TESSEL_OK);
  EXPECT_EQ(consumed, 45u);
  EXPECT_EQ(c.hs.state, tessel_client_received_finished);
  // One more call without input is needed to get from the received Finished to the done state.
  ASSERT_EQ(c.Step({}, &consumed), TESSEL_OK);
  EXPECT_EQ(c.hs.state, tessel_client_hsk_done);
}

TEST(TesselHandshake, TamperedServerFinished) {
  // Bytes 13 to 28 of the record are ciphertext and 29 to 44 the tag, so 20 and 44 hit one of each
  // and fail on decryption. Byte 0 is the record type: 0x16 ^ 0x1F = 9 lies below 20, and the
  // header is refused before anything is decrypted.
  struct Case {
    size_t at;  // offset in the 45-byte Finished record
    TesselResult result;
  } cases[] = {{20, TESSEL_UNSPECIFIED_ERROR}, {44, TESSEL_UNSPECIFIED_ERROR},
               {0, TESSEL_INVALID_MESSAGE}};
  for (const Case& k : cases) {
    Client c;
    OpenSslPeer peer(kPsk, kIdentity);
    Delivery stopAtFinished = kWhole;
    uint64_t consumed = 0;
    // The steps are made by hand because Drive would pass the server's Finished on before the test
    // could change it.
    ASSERT_EQ(c.Step({}, &consumed), TESSEL_OK);
    peer.Feed(c.lastOut.data(), c.lastOut.size());
    Bytes flight = peer.Take();
    ASSERT_EQ(c.Step(flight, &consumed), TESSEL_OK);
    flight.erase(flight.begin(), flight.begin() + static_cast<long>(consumed));
    ASSERT_EQ(c.Step(flight, &consumed), TESSEL_OK);
    ASSERT_EQ(c.Step({}, &consumed), TESSEL_OK);
    peer.Feed(c.lastOut.data(), c.lastOut.size());
    Bytes last = peer.Take();
    ASSERT_EQ(c.Step(last, &consumed), TESSEL_OK);
    Bytes finished(last.begin() + 6, last.end());
    finished[k.at] ^= k.at == 0 ? 0x1F : 0x01;  // type 22 -> 9, or a bit of ciphertext / tag
    EXPECT_EQ(c.Step(finished, &consumed), k.result) << k.at;
    EXPECT_EQ(c.hs.state, tessel_client_received_changecipherspec);
  }
}

TEST(TesselRecord, PlaintextAlertWhileWaitingForChangeCipherSpec) {
  Client c;
  ToKeyExchange(c);
  uint64_t consumed = 0;
  ASSERT_EQ(c.Step({}, &consumed), TESSEL_OK);
  // None of the three refusals moves the state, so one client serves for all of them.
  // ChangeCipherSpec must be the single byte 01: the second record has a wrong value, the third a
  // byte too many.
  EXPECT_EQ(c.Step(Record(21, Hex("0214")), &consumed), TESSEL_UNEXPECTED_MESSAGE);
  EXPECT_EQ(c.Step(Record(20, Hex("02")), &consumed), TESSEL_INVALID_MESSAGE);
  EXPECT_EQ(c.Step(Record(20, Hex("0101")), &consumed), TESSEL_INVALID_MESSAGE);
  EXPECT_EQ(c.hs.state, tessel_client_sent_finished);
}

TEST(TesselRecord, AlertsAfterTheHandshakeAreConsumedSilently) {
  Connected k;
  k.peer.Shutdown();
  Bytes alert = k.peer.Take();
  ASSERT_EQ(alert.size(), 31u);
  Bytes out(alert.size());
  uint64_t n = 99, consumed = 0;
  EXPECT_EQ(tessel_decrypt(&k.c.session, out.data(), out.size(), &n, alert.data(), alert.size(),
                           &consumed),
            TESSEL_OK);
  // No data but a consumed record: a reader must move on by consumed and not take n = 0 for the
  // end of its input.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(consumed, 31u);
}

TEST(TesselRecord, FlippedBitInAProtectedRecord) {
  Connected k;
  k.peer.Write("status packet");
  Bytes record = k.peer.Take();
  ASSERT_EQ(record.size(), 13u + 29u);
  // The explicit nonce is not among them: the nonce comes from the
  // receiver's own record count, so a changed explicit nonce changes nothing.
  for (size_t bit : {13u * 8 + 3, 20u * 8, 26u * 8 + 1, 41u * 8 + 7}) {
    Bytes bad = record;
    // The bits lie in bytes 13, 20, 26 and 41 of the 42: the first and a middle byte of the
    // ciphertext, then the first and the last byte of the tag. Bit 107, for example, is bit 3 of
    // byte 13.
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    Bytes out(bad.size());
    uint64_t n = 0, consumed = 99;
    EXPECT_EQ(tessel_decrypt(&k.c.session, out.data(), out.size(), &n, bad.data(), bad.size(),
                             &consumed),
              TESSEL_UNSPECIFIED_ERROR) << bit;
    EXPECT_EQ(consumed, 0u);
    // tessel_decrypt clears the text in the input buffer when the tag does not match, so
    // unverified plaintext is not left there; the header and nonce stay. The input must therefore
    // be writable.
    EXPECT_EQ(Bytes(bad.begin() + 13, bad.begin() + 26), Bytes(13, 0)) << "plaintext area zeroed";
    EXPECT_EQ(Bytes(bad.begin(), bad.begin() + 13), Bytes(record.begin(), record.begin() + 13));
  }
  // The sequence number did not move: the genuine record still opens.
  EXPECT_EQ(k.c.DecryptAll(record), "status packet");
}

TEST(TesselRecord, DecryptTakesOneRecordAtATime) {
  Connected k;
  k.peer.Write("one");
  k.peer.Write("two");
  Bytes both = k.peer.Take();
  ASSERT_EQ(both.size(), 64u);
  Bytes out(both.size());
  uint64_t n = 0, consumed = 0;
  // The output space is held against the whole input, not against the 3 bytes of text: 63 bytes
  // are refused for an input of 64, even though the first record takes only 32.
  EXPECT_EQ(tessel_decrypt(&k.c.session, out.data(), out.size() - 1, &n, both.data(), both.size(),
                           &consumed),
            TESSEL_BUFFER_TOO_SMALL);
  EXPECT_EQ(tessel_decrypt(&k.c.session, out.data(), 4, &n, both.data(), 4, &consumed),
            TESSEL_INCOMPLETE_MESSAGE);
  // One byte short of the first record.
  EXPECT_EQ(tessel_decrypt(&k.c.session, out.data(), 31, &n, both.data(), 31, &consumed),
            TESSEL_INCOMPLETE_MESSAGE);
  EXPECT_EQ(consumed, 0u);
  ASSERT_EQ(tessel_decrypt(&k.c.session, out.data(), out.size(), &n, both.data(), both.size(),
                           &consumed),
            TESSEL_OK);
  EXPECT_EQ(consumed, 32u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), "one");
  // The records have to be opened in the order they were sent, since the receiver counts them
  // itself.
  ASSERT_EQ(tessel_decrypt(&k.c.session, out.data(), 32, &n, both.data() + 32, 32, &consumed),
            TESSEL_OK);
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), "two");

  // A protected payload needs at least 24 bytes, 8 of nonce and 16 of tag, even around an empty
  // text; 23 is one too few.
  Bytes shortRecord = Record(23, Bytes(23));
  EXPECT_EQ(tessel_decrypt(&k.c.session, out.data(), out.size(), &n, shortRecord.data(),
                           shortRecord.size(), &consumed),
            TESSEL_INVALID_PARAMETER);
  Bytes badType = Record(19, Bytes(30));
  EXPECT_EQ(tessel_decrypt(&k.c.session, out.data(), out.size(), &n, badType.data(),
                           badType.size(), &consumed),
            TESSEL_INVALID_MESSAGE);
}

TEST(TesselRecord, EncryptSizes) {
  Connected k;
  uint8_t out[64];
  uint8_t data[1] = {'a'};
  uint64_t n = 0, consumed = 0;
  // A null input is accepted with length 0 and gives a record of overhead only.
  ASSERT_EQ(tessel_encrypt(&k.c.session, out, 29, &n, nullptr, 0, &consumed), TESSEL_OK);
  EXPECT_EQ(n, 29u);
  // The empty record is passed on as well, or the peer's count would lag behind and the next
  // record would not open.
  k.peer.Feed(out, n);
  // This refusal uses up no record number: the record made by the next call still opens on the
  // peer.
  EXPECT_EQ(tessel_encrypt(&k.c.session, out, 29, &n, data, 1, &consumed), TESSEL_BUFFER_TOO_SMALL);
  ASSERT_EQ(tessel_encrypt(&k.c.session, out, 30, &n, data, 1, &consumed), TESSEL_OK);
  EXPECT_EQ(n, 30u);
  EXPECT_EQ(consumed, 1u);
  k.peer.Feed(out, n);
  EXPECT_EQ(k.peer.Read(), "a");

  static uint8_t big[65536 + 29];
  EXPECT_EQ(tessel_encrypt(&k.c.session, big, sizeof big, &n, big, 65536, &consumed),
            TESSEL_INVALID_CONFIGURATION);
  // Its length field could not hold plaintext + 24.
  EXPECT_EQ(tessel_encrypt(&k.c.session, big, sizeof big, &n, big + 29, 65512, &consumed),
            TESSEL_INVALID_CONFIGURATION);
  // The largest text that fits: 65511 + 24 = 65535, the most a 16-bit length can hold, and 5 bytes
  // of header make 65540. With 65512 the field would need 65536.
  EXPECT_EQ(tessel_encrypt(&k.c.session, big, sizeof big, &n, big + 13, 65511, &consumed),
            TESSEL_OK);
  EXPECT_EQ(n, 65540u);

  TlsSession fresh;
  ASSERT_EQ(tessel_session_init(&fresh, TESSEL_ROLE_CLIENT), TESSEL_OK);
  EXPECT_EQ(tessel_encrypt(&fresh, out, sizeof out, &n, data, 1, &consumed),
            TESSEL_UNSPECIFIED_ERROR) << "never application data in the clear";
  // Without keys the alert goes out in the clear, 5 bytes of header and 2 of alert, so 6 bytes of
  // space are one too few.
  ASSERT_EQ(tessel_close_notify(&fresh, out, sizeof out, &n), TESSEL_OK);
  EXPECT_EQ(ToHex(out, n), "15030300020100");
  EXPECT_EQ(tessel_close_notify(&fresh, out, 6, &n), TESSEL_BUFFER_TOO_SMALL);
  EXPECT_EQ(tessel_close_notify(nullptr, out, 64, &n), TESSEL_INVALID_PARAMETER);
}

TEST(TesselRecord, InPlaceEncryptionOpensOnThePeer) {
  Connected k;
  // Leaves 13 bytes for header and nonce before the text and 16 for the tag behind it. The text
  // lies just where its ciphertext goes, so it is encrypted in place without a second buffer.
  uint8_t buf[13 + 100 + 16];
  std::memset(buf + 13, 'q', 100);
  uint64_t n = 0, consumed = 0;
  ASSERT_EQ(tessel_encrypt(&k.c.session, buf, sizeof buf, &n, buf + 13, 100, &consumed),
            TESSEL_OK);
  k.peer.Feed(buf, n);
  EXPECT_EQ(k.peer.Read(), std::string(100, 'q'));
}

}  // namespace
