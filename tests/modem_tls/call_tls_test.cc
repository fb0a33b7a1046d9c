// CallTls between a calling and an answering modem pumped in memory, the
// context's certificate, key and trust files, and the key log.
#include "modem/call_tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/modem_tls/openssl_tool.h"
#include "tests/modem_tls/tls_files.h"
#include "tests/support/event_records.h"
#include "tests/support/test_env.h"

namespace portvane::modem {
namespace {

using modem_tls_test::CertA;
using modem_tls_test::CertB;
using modem_tls_test::ContextA;
using modem_tls_test::ContextTrusting;
using modem_tls_test::RunOpenSsl;

// Moves what from has to send into to, chunk bytes at a time (0 = as much
// as to takes), stepping to's handshake after every piece. Returns the
// count moved.
size_t Move(CallTls& from, CallTls& to, size_t chunk) {
  size_t moved = 0;
  std::vector<uint8_t> buf(64 * 1024);
  while (from.NetworkPending() > 0) {
    // With chunk 0 the 64 KiB buffer is the only limit on a piece apart from the receiver's room.
    const size_t want = chunk == 0 ? buf.size() : std::min(chunk, buf.size());
    // Never take more than to will accept now.
    const size_t room = CallTls::kMaxInputPending - std::min(CallTls::kMaxInputPending,
                                                             to.InputPending());
    // A full receiver ends the move and the rest stays in from, so a caller must let to read
    // before it calls again.
    if (room == 0) break;
    const size_t n = from.TakeNetwork(buf.data(), std::min(want, room));
    EXPECT_EQ(to.FeedNetwork(buf.data(), n), n);
    moved += n;
    // The step consumes the piece just fed, which also frees room for the next. Its result can be
    // dropped because Connect asks both sides again in its next round. Once the handshake is done
    // nothing here reads, so fed bytes pile up until the caller does.
    if (!to.handshake_done()) (void)to.Handshake();
  }
  return moved;
}

// Runs both handshakes to their end; true when both are done.
bool Connect(CallTls& client, CallTls& server, size_t chunk = 0) {
  // The bound turns a handshake that stalls into a false result instead of an endless loop. Each
  // round steps both sides before moving bytes, since the client's first step creates the first
  // message.
  for (int round = 0; round < 200; ++round) {
    const TlsHandshake c = client.Handshake();
    const TlsHandshake s = server.Handshake();
    // The calling side fails while the answering side's messages are being moved to it, so its
    // alert is still unsent when this returns. The trust test moves that alert itself.
    if (c == TlsHandshake::kFailed || s == TlsHandshake::kFailed) return false;
    const size_t moved = Move(client, server, chunk) + Move(server, client, chunk);
    // Being done is not enough: a round in which nothing moved shows that no handshake bytes are
    // left over. The tests that count the bytes of single records depend on that.
    if (client.handshake_done() && server.handshake_done() && moved == 0) return true;
  }
  return false;
}

// Sends data from one side to the other through both, chunk bytes of
// ciphertext at a time; returns what the receiver read.
std::string Transfer(CallTls& from, CallTls& to, const std::string& data, size_t chunk) {
  std::string received;
  size_t sent = 0;
  std::vector<uint8_t> buf(8192);
  // Each round fills the sender, moves ciphertext and empties the receiver. Reading until
  // kWouldBlock is what gives the next Move room again. If progress stops, the round limit ends
  // the loop and the short result fails the caller's comparison.
  for (int round = 0; round < 100000 && received.size() < data.size(); ++round) {
    while (sent < data.size()) {
      TlsIoResult w = from.Write(reinterpret_cast<const uint8_t*>(data.data()) + sent,
                                 data.size() - sent);
      if (w.status != TlsIo::kOk) {
        EXPECT_EQ(w.status, TlsIo::kWouldBlock);
        break;
      }
      // Write may take only part of what it is offered, so the next call starts at the first byte
      // not yet accepted.
      sent += w.count;
    }
    Move(from, to, chunk);
    for (;;) {
      TlsIoResult r = to.Read(buf.data(), buf.size());
      if (r.status != TlsIo::kOk) {
        EXPECT_EQ(r.status, TlsIo::kWouldBlock);
        break;
      }
      received.append(reinterpret_cast<const char*>(buf.data()), r.count);
    }
  }
  return received;
}

// The term i / 251 keeps the text from repeating every 256 bytes, so a lost or doubled block of
// that size shows up. With seed 1, byte 0 is 7 and byte 256 is 8; without the term both would be
// 7. Different seeds tell the two directions apart.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

TEST(CallTlsCall, HandshakeDataAndCloseWholeAndInPieces) {
  auto context = ContextA();
  ASSERT_NE(context, nullptr);
  // A TLS record starts with a 5-byte header. Pieces of 1 cut through it, pieces of 5 can end
  // exactly behind it, and pieces of 600 end at arbitrary places inside larger records. With 0 the
  // bytes move in pieces as large as the receiver takes.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{5}, size_t{600}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    auto client = CallTls::Client(*context);
    auto server = CallTls::Server(*context);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(client->is_client());
    EXPECT_FALSE(server->is_client());
    ASSERT_TRUE(Connect(*client, *server, chunk)) << client->failure() << server->failure();

    EXPECT_NE(client->suite(), 0);
    EXPECT_EQ(client->suite(), server->suite());
    EXPECT_THAT(std::string(SuiteDisplayName(client->suite())), ::testing::StartsWith("TLS_"));
    const std::string line = client->KeyLogLine();
    EXPECT_TRUE(modem_tls_test::IsKeyLogLine(line)) << line;
    // The line holds the session identifier and the master secret, so equal lines show that both
    // ends derived the same keys.
    EXPECT_EQ(line, server->KeyLogLine());

    // One-byte pieces cost a pass through Move for every byte of ciphertext, so that case uses
    // less data.
    const size_t size = chunk == 1 ? 5000 : 100000;
    const std::string up = Pattern(size, 1), down = Pattern(size, 2);
    EXPECT_EQ(Transfer(*client, *server, up, chunk), up);
    EXPECT_EQ(Transfer(*server, *client, down, chunk), down);

    client->Close();
    Move(*client, *server, chunk);
    uint8_t byte;
    EXPECT_EQ(server->Read(&byte, 1).status, TlsIo::kClosed);
    // The second read checks that the closed state lasts and does not turn into kWouldBlock or a
    // failure.
    EXPECT_EQ(server->Read(&byte, 1).status, TlsIo::kClosed);
  }
}

TEST(CallTlsCall, NothingMovesBeforeTheHandshake) {
  auto context = ContextA();
  ASSERT_NE(context, nullptr);
  auto client = CallTls::Client(*context);
  uint8_t buf[16] = {};
  // Calls made too early must answer kWouldBlock and not kFailed, so that a caller can try again
  // after the handshake. The first Handshake step below still works after them.
  EXPECT_EQ(client->Write(buf, sizeof buf).status, TlsIo::kWouldBlock);
  EXPECT_EQ(client->Read(buf, sizeof buf).status, TlsIo::kWouldBlock);
  EXPECT_EQ(client->suite(), 0);
  EXPECT_EQ(client->KeyLogLine(), "");
  EXPECT_EQ(client->Handshake(), TlsHandshake::kWantInput);
  EXPECT_GT(client->NetworkPending(), 0u);  // the ClientHello
}

// A receiver that reads nothing while the sender writes all it has: the
// sender's unsent ciphertext and the receiver's unread input stay bounded,
// and once the receiver reads, every byte arrives.
TEST(CallTlsCall, BuffersStayBoundedWhileTheReceiverDoesNotRead) {
  auto context = ContextA();
  ASSERT_NE(context, nullptr);
  auto client = CallTls::Client(*context);
  auto server = CallTls::Server(*context);
  ASSERT_TRUE(Connect(*client, *server));

  const std::string data = Pattern(300000, 3);
  std::vector<uint8_t> wire;  // what the network holds
  size_t sent = 0;
  while (sent < data.size()) {
    TlsIoResult w = client->Write(reinterpret_cast<const uint8_t*>(data.data()) + sent,
                                  data.size() - sent);
    if (w.status == TlsIo::kWouldBlock) {
      // Write refuses only once the pending ciphertext is above the limit. Draining here and not
      // earlier lets the output reach its largest size in each turn of the loop.
      EXPECT_GT(client->NetworkPending(), CallTls::kMaxOutputPending);
      const size_t at = wire.size();
      wire.resize(at + client->NetworkPending());
      // The vector first grows by all that is pending and is then cut to the count really taken,
      // so wire holds no filler bytes.
      wire.resize(at + client->TakeNetwork(wire.data() + at, wire.size() - at));
      continue;
    }
    ASSERT_EQ(w.status, TlsIo::kOk);
    EXPECT_LE(w.count, CallTls::kMaxWrite);
    // The limit is tested before a write, so a write that is let through may overshoot it by its
    // own size. The extra 1024 leaves space for what encryption adds to the plaintext.
    EXPECT_LE(client->NetworkPending(), CallTls::kMaxOutputPending + CallTls::kMaxWrite + 1024);
    sent += w.count;
  }
  // The writes after the last kWouldBlock have left ciphertext behind, and without this the end of
  // the data would never reach the server.
  const size_t at = wire.size();
  wire.resize(at + client->NetworkPending());
  wire.resize(at + client->TakeNetwork(wire.data() + at, wire.size() - at));

  size_t fed = server->FeedNetwork(wire.data(), wire.size());
  // The 300000 bytes make more ciphertext than the server may hold, so the first feed is cut at
  // the limit. A second feed into the full buffer takes 0 bytes and is not an error, since reading
  // goes on below.
  EXPECT_EQ(fed, CallTls::kMaxInputPending);
  EXPECT_EQ(server->FeedNetwork(wire.data() + fed, wire.size() - fed), 0u);
  std::string received;
  uint8_t buf[4096];
  for (int round = 0; round < 100000 && received.size() < data.size(); ++round) {
    TlsIoResult r = server->Read(buf, sizeof buf);
    if (r.status == TlsIo::kOk) received.append(reinterpret_cast<char*>(buf), r.count);
    else ASSERT_EQ(r.status, TlsIo::kWouldBlock);
    // Each read can free input space, which is refilled at once from the offset fed. FeedNetwork
    // may take any part of the rest, so only its result moves the offset on.
    fed += server->FeedNetwork(wire.data() + fed, wire.size() - fed);
    EXPECT_LE(server->InputPending(), CallTls::kMaxInputPending);
  }
  EXPECT_EQ(fed, wire.size());
  EXPECT_EQ(received, data);
}

TEST(CallTlsCall, ReadReadyAndPlaintextPendingTellWhatReadHasWithoutTheNetwork) {
  auto context = ContextA();
  ASSERT_NE(context, nullptr);
  auto client = CallTls::Client(*context);
  auto server = CallTls::Server(*context);
  ASSERT_TRUE(Connect(*client, *server));
  const std::string text = "+++ATH\r";  // one record
  ASSERT_EQ(client->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()).count,
            text.size());
  EXPECT_FALSE(server->ReadReady());
  // A record that has arrived only in part needs the network.
  std::vector<uint8_t> record(client->NetworkPending());
  record.resize(client->TakeNetwork(record.data(), record.size()));
  ASSERT_GT(record.size(), 10u);
  uint8_t byte = 0;
  // Three bytes leave the 5-byte record header incomplete. The next four complete it and add two
  // bytes of the body, so both kinds of partial record are tried.
  ASSERT_EQ(server->FeedNetwork(record.data(), 3), 3u);
  EXPECT_FALSE(server->ReadReady());
  ASSERT_EQ(server->FeedNetwork(record.data() + 3, 4), 4u);
  EXPECT_FALSE(server->ReadReady());
  EXPECT_EQ(server->Read(&byte, 1).status, TlsIo::kWouldBlock);  // the library takes the part
  EXPECT_FALSE(server->ReadReady());
  // Seven bytes are in already, so a length of size minus 8 holds back exactly the last one. A
  // record cannot be checked and decrypted until it is whole, so ReadReady must stay false up to
  // then.
  ASSERT_EQ(server->FeedNetwork(record.data() + 7, record.size() - 8), record.size() - 8);
  EXPECT_FALSE(server->ReadReady());
  ASSERT_EQ(server->FeedNetwork(record.data() + record.size() - 1, 1), 1u);
  EXPECT_TRUE(server->ReadReady());
  ASSERT_EQ(server->Read(&byte, 1).status, TlsIo::kOk);
  EXPECT_EQ(byte, '+');
  // Reading one byte decrypts the whole record, and the other six characters wait as plaintext.
  // ReadReady has to count them, because no further network input would announce them to a caller
  // that waits on the socket.
  EXPECT_EQ(server->PlaintextPending(), text.size() - 1);
  EXPECT_TRUE(server->ReadReady());
  uint8_t rest[16];
  TlsIoResult r = server->Read(rest, sizeof rest);
  EXPECT_EQ(r.count, text.size() - 1);
  EXPECT_EQ(server->PlaintextPending(), 0u);
  EXPECT_FALSE(server->ReadReady());

  // A whole record followed by a part of the next: ready for the first only.
  for (const char* t : {"first", "second"}) {
    ASSERT_EQ(client->Write(reinterpret_cast<const uint8_t*>(t), std::strlen(t)).status, TlsIo::kOk);
  }
  std::vector<uint8_t> two(client->NetworkPending());
  two.resize(client->TakeNetwork(two.data(), two.size()));
  // The two writes made two records, and the last two bytes are held back, so the first record is
  // whole and the second is cut.
  ASSERT_EQ(server->FeedNetwork(two.data(), two.size() - 2), two.size() - 2);
  EXPECT_TRUE(server->ReadReady());
  r = server->Read(rest, sizeof rest);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), r.count), "first");
  // Bytes of the second record are present, but they yield no plaintext yet. Reporting ready here
  // would send a caller into a read that only gives kWouldBlock.
  EXPECT_FALSE(server->ReadReady());
  EXPECT_EQ(server->Read(rest, sizeof rest).status, TlsIo::kWouldBlock);
  ASSERT_EQ(server->FeedNetwork(two.data() + two.size() - 2, 2), 2u);
  EXPECT_TRUE(server->ReadReady());
  r = server->Read(rest, sizeof rest);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), r.count), "second");
}

TEST(CallTlsCall, GarbageFailsTheCallAndTheFailureSticks) {
  auto context = ContextA();
  ASSERT_NE(context, nullptr);
  // The identification has five characters, as many as a record header, so it can be judged
  // without waiting for more. The last string contains zero bytes and needs its explicit length;
  // without it the text would end after three bytes.
  for (const std::string& garbage : {std::string("GET / HTTP/1.0\r\n\r\n"),
                                    std::string("M2020"),  // a plain modem's identification
                                    std::string("\x16\x03\x03\x00\x05\x01\x00\x00\x01\x00", 10)}) {
    auto server = CallTls::Server(*context);
    server->FeedNetwork(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size());
    EXPECT_EQ(server->Handshake(), TlsHandshake::kFailed);
    EXPECT_TRUE(server->failed());
    EXPECT_NE(server->failure(), "");
    uint8_t buf[8] = {};
    // Once failed, the object stays so: each later call reports the failure, and new input is
    // refused with a count of 0 instead of being stored.
    EXPECT_EQ(server->Handshake(), TlsHandshake::kFailed);
    EXPECT_EQ(server->Read(buf, sizeof buf).status, TlsIo::kFailed);
    EXPECT_EQ(server->Write(buf, sizeof buf).status, TlsIo::kFailed);
    EXPECT_EQ(server->FeedNetwork(buf, sizeof buf), 0u);
  }
}

TEST(CallTlsTrust, ACertificateTheCallerDoesNotTrustFailsTheCall) {
  auto answering = ContextA();
  auto calling = ContextTrusting(CertB().cert);
  ASSERT_NE(answering, nullptr);
  ASSERT_NE(calling, nullptr);
  EXPECT_EQ(calling->trusted_count(), 1u);
  auto client = CallTls::Client(*calling);
  auto server = CallTls::Server(*answering);
  EXPECT_FALSE(Connect(*client, *server));
  EXPECT_TRUE(client->failed());
  EXPECT_THAT(client->failure(), ::testing::HasSubstr("certificate"));
  // In a full TLS 1.2 handshake the answering side waits for the client's Finished message. The
  // client stopped at the certificate, so that message was never sent.
  EXPECT_FALSE(server->handshake_done());
  // The alert the client sent ends the answering side's handshake too.
  Move(*client, *server, 0);
  EXPECT_EQ(server->Handshake(), TlsHandshake::kFailed);
}

TEST(CallTlsTrust, AnEmptyOrMissingTrustFileTrustsNothing) {
  const std::string dir = testing::MakeTempDir("trust");
  testing::WriteFile(dir + "/empty.pem", "");
  testing::WriteFile(dir + "/garbage.pem", "not a certificate\n");
  // In each case the trust file yields no certificate, by a different route: no path, no file, no
  // content, no PEM block, or a path that opens but cannot be read as a file.
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"not configured", ""},
      {"missing", dir + "/missing.pem"},
      {"empty", dir + "/empty.pem"},
      {"no certificate in it", dir + "/garbage.pem"},
      {"a folder", dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = ContextTrusting(c.path);
    ASSERT_NE(context, nullptr);  // the answering side still works
    EXPECT_EQ(context->trusted_count(), 0u);
    auto client = CallTls::Client(*context);
    auto server = CallTls::Server(*context);
    // Having nothing to trust must refuse the call, not switch the check off. The same context is
    // used for both sides, which shows that it can still be created for answering.
    EXPECT_FALSE(Connect(*client, *server));
    EXPECT_TRUE(client->failed());
  }
}

TEST(CallTlsTrust, SeveralTrustedCertificatesInOneFile) {
  const std::string both = testing::MakeTempDir("trust") + "/both.pem";
  // CertB's certificate comes first, so a loader that stopped after one certificate would count 1
  // and not 2.
  testing::WriteFile(both, testing::ReadFile(CertB().cert) + testing::ReadFile(CertA().cert));
  auto context = ContextTrusting(both);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->trusted_count(), 2u);
  auto client = CallTls::Client(*context);
  auto server = CallTls::Server(*context);
  EXPECT_TRUE(Connect(*client, *server)) << client->failure();
}

TEST(CallTlsFiles, PemAndDerCertificatesAndKeys) {
  const std::string dir = testing::MakeTempDir("forms");
  const std::string& cert = CertA().cert;
  const std::string& key = CertA().key;
  // The commands below rewrite one certificate and its key in other encodings. The key pair stays
  // the same, so a case that fails points to the reading of that form.
  ASSERT_EQ(RunOpenSsl({"x509", "-in", cert, "-outform", "DER", "-out", dir + "/a.der"}), 0);
  ASSERT_EQ(RunOpenSsl({"pkey", "-in", key, "-outform", "DER", "-out", dir + "/p8.der"}), 0);
  ASSERT_EQ(RunOpenSsl({"rsa", "-in", key, "-traditional", "-out", dir + "/p1.pem"}), 0);
  ASSERT_EQ(RunOpenSsl({"rsa", "-in", key, "-traditional", "-outform", "DER", "-out",
                        dir + "/p1.der"}),
            0);
  struct Case {
    std::string cert, key;
  } cases[] = {
      {cert, key},                        // PEM, PKCS#8
      {cert, dir + "/p1.pem"},            // PEM, PKCS#1 ("RSA PRIVATE KEY")
      {dir + "/a.der", dir + "/p8.der"},  // DER, PKCS#8
      {dir + "/a.der", dir + "/p1.der"},  // DER, PKCS#1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key);
    // The third path, the trust file, is the original PEM certificate in every case, so only the
    // forms of the certificate and key vary. The handshake then proves that the key was loaded and
    // fits, which a non-null context alone would not show.
    auto context = CallTlsContext::Create({c.cert, c.key, cert}, nullptr, "COM7");
    ASSERT_NE(context, nullptr);
    auto client = CallTls::Client(*context);
    auto server = CallTls::Server(*context);
    EXPECT_TRUE(Connect(*client, *server)) << client->failure() << server->failure();
  }
}

TEST(CallTlsFiles, AnUnusableCertificateOrKeyLeavesTlsUnavailableWithAnEvent) {
  const std::string dir = testing::MakeTempDir("bad");
  const std::string& cert = CertA().cert;
  const std::string& key = CertA().key;
  // The block is opened but has no end line, so it looks like PEM and still cannot be parsed.
  testing::WriteFile(dir + "/garbage.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n");
  ASSERT_EQ(RunOpenSsl({"pkey", "-in", key, "-aes128", "-passout", "pass:secret", "-out",
                        dir + "/encrypted.key"}),
            0);
  ASSERT_EQ(RunOpenSsl({"req", "-x509", "-newkey", "rsa:1024", "-sha256", "-nodes", "-subj",
                        "/CN=short", "-days", "2", "-keyout", dir + "/short.key", "-out",
                        dir + "/short.crt"}),
            0);
  // The fields named and unique give the file that the event has to blame. A key that belongs to
  // another certificate is blamed on the key file, while a pair that matches but has only 1024
  // bits is blamed on the certificate.
  struct Case {
    const char* name;
    std::string cert, key, named;
    uint32_t unique;
  } cases[] = {
      {"missing certificate", dir + "/none.crt", key, dir + "/none.crt", kUniqueTlsCertificate},
      {"missing key", cert, dir + "/none.key", dir + "/none.key", kUniqueTlsKey},
      {"key not configured", cert, "", "", kUniqueTlsKey},
      {"a folder as key", cert, dir, dir, kUniqueTlsKey},
      {"damaged certificate", dir + "/garbage.crt", key, dir + "/garbage.crt",
       kUniqueTlsCertificate},
      {"a certificate as key", cert, cert, cert, kUniqueTlsKey},
      {"encrypted key", cert, dir + "/encrypted.key", dir + "/encrypted.key", kUniqueTlsKey},
      {"key of another certificate", cert, CertB().key, CertB().key, kUniqueTlsKey},
      {"1024-bit key", dir + "/short.crt", dir + "/short.key", dir + "/short.crt",
       kUniqueTlsCertificate},
  };
  eventlog::EventLog log(eventlog::Source::kVanedial);
  // Records that exist already are counted first, so each case is held to adding exactly one.
  // Checking the count with ASSERT also keeps back() off an empty list.
  size_t seen = test_support::EventRecords().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallTlsContext::Create({c.cert, c.key, cert}, &log, "COM7"), nullptr);
    const std::vector<eventlog::Record> records = test_support::EventRecords();
    ASSERT_EQ(records.size(), seen + 1);
    const eventlog::Record& r = records.back();
    EXPECT_EQ(r.message_id, kMsgTlsFileUnusable);
    EXPECT_EQ(r.unique_value, c.unique);
    EXPECT_THAT(r.strings, ::testing::ElementsAre("COM7", "0", c.named));
    seen = records.size();
  }
  // The second string, "0", is part of the record but does not appear in the rendered sentence.
  const std::string text = eventlog::Render(eventlog::Source::kVanedial, kMsgTlsFileUnusable,
                                            eventlog::Lang::kEnglish, {"COM7", "0", "/x/modem.key"});
  EXPECT_EQ(text,
            "COM7: TLS calls are not available, because the certificate or key file "
            "\"/x/modem.key\" cannot be read or used.");
}

TEST(CallTlsFiles, NothingConfiguredMeansNoTlsAndNoEvent) {
  eventlog::EventLog log(eventlog::Source::kVanedial);
  // With both paths empty TLS was not asked for, so its absence is no fault to report, even though
  // a trust file is given. A certificate without a key, as in the test above, does cause an event.
  EXPECT_EQ(CallTlsContext::Create({"", "", CertA().cert}, &log, "COM7"), nullptr);
  EXPECT_TRUE(test_support::EventRecords().empty());
}

TEST(CallTlsFiles, TheSelfSignedCertificateIsRsa2048WithSha256) {
  const std::string dir = testing::MakeTempDir("made");
  std::string error;
  ::umask(0);  // the key's mode must not depend on the caller's mask
  ASSERT_TRUE(MakeSelfSignedCertificate(dir + "/m.crt", dir + "/m.key", "modem", 30, &error))
      << error;
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/m.key").c_str(), &st), 0);
  // The mask was cleared above, so the mode seen here is the one the function asked for, with
  // nothing removed by the process.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  modem_tls_test::OpenSslPeer text({"x509", "-in", dir + "/m.crt", "-noout", "-text"});
  EXPECT_EQ(text.Wait(), 0);
  EXPECT_THAT(text.output(), ::testing::HasSubstr("Public-Key: (2048 bit)"));
  EXPECT_THAT(text.output(), ::testing::HasSubstr("sha256WithRSAEncryption"));
  EXPECT_THAT(text.output(), ::testing::HasSubstr("Subject: CN = modem"));
  // Both paths lie in a folder that does not exist, and the error has to name the key's path.
  EXPECT_EQ(MakeSelfSignedCertificate(dir + "/none/m.crt", dir + "/none/m.key", "x", 1, &error),
            false);
  EXPECT_THAT(error, ::testing::HasSubstr("/none/m.key"));
}

// The cache of one session: a second call to the same peer resumes the
// session (same identifier and master secret), a call to another peer does
// not, and takes the cache's one place on both sides.
TEST(CallTlsSession, TheLastSessionIsResumedForTheSamePeer) {
  auto context = ContextA();
  ASSERT_NE(context, nullptr);
  // Makes one whole call and returns its key log line as a mark of the session: equal lines from
  // two calls mean that the second resumed the first. Only the calling side is told the peer. Both
  // sides close in order before they are destroyed.
  auto call = [&](std::string_view peer) {
    auto client = CallTls::Client(*context, peer);
    auto server = CallTls::Server(*context);
    EXPECT_TRUE(Connect(*client, *server));
    EXPECT_EQ(client->KeyLogLine(), server->KeyLogLine());
    client->Close();
    Move(*client, *server, 0);
    uint8_t byte;
    EXPECT_EQ(server->Read(&byte, 1).status, TlsIo::kClosed);
    server->Close();
    return client->KeyLogLine();
  };
  const std::string first = call("127.0.0.1:8043");
  EXPECT_EQ(call("127.0.0.1:8043"), first);
  const std::string other = call("127.0.0.2:8043");
  EXPECT_NE(other, first);
  // The call to the second peer took the only place, so the first peer's session is gone and a new
  // one has to be made.
  EXPECT_NE(call("127.0.0.1:8043"), first);
  EXPECT_NE(call(""), call(""));  // no peer: never resumed
}

TEST(CallTlsKeyLog, LinesAreAppendedToAFileOnlyTheOwnerReads) {
  auto context = ContextA();
  ASSERT_NE(context, nullptr);
  const std::string path = testing::MakeTempDir("keylog") + "/keys.log";
  ::umask(0);
  std::string expected;
  for (int i = 0; i < 2; ++i) {
    auto client = CallTls::Client(*context);
    auto server = CallTls::Server(*context);
    ASSERT_TRUE(Connect(*client, *server));
    // Only one side writes, because both hold the same line and a second write would double it. No
    // peer is given, so each of the two calls makes its own session.
    client->WriteKeyLog(path);
    expected += client->KeyLogLine();
  }
  EXPECT_EQ(testing::ReadFile(path), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CallTlsKeyLog, ARelativeOrUnreachablePathWritesNothing) {
  const std::string dir = testing::MakeTempDir("keylog");
  // The working folder is moved to dir so that a relative path accepted by mistake would create
  // the file exactly where the access check below looks for it.
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  const std::string line = "RSA Session-ID:00 Master-Key:00\r\n";
  EXPECT_FALSE(AppendKeyLog("keys.log", line));
  EXPECT_FALSE(AppendKeyLog("./keys.log", line));
  EXPECT_NE(::access((dir + "/keys.log").c_str(), F_OK), 0);
  EXPECT_FALSE(AppendKeyLog(dir + "/missing/keys.log", line));
  EXPECT_FALSE(AppendKeyLog("", line));
  EXPECT_FALSE(AppendKeyLog(dir, line));  // a folder
  // The same line is written once the path is absolute and its folder exists, which shows that the
  // refusals above were due to the paths. The exact content also shows that none of them left
  // anything behind.
  EXPECT_TRUE(AppendKeyLog(dir + "/keys.log", line));
  EXPECT_EQ(testing::ReadFile(dir + "/keys.log"), line);
}

TEST(CallTlsSuite, DisplayNames) {
  struct Case {
    uint16_t suite;
    const char* name;
  } cases[] = {
      {0x0004, "RC4-MD5"},
      {0x0005, "RC4-SHA"},
      {0x002f, "AES128-SHA"},
      {0x0035, "AES256-SHA"},
      {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xfefe, "???"},
      {0x0000, "???"},
  };
  for (const Case& c : cases) EXPECT_EQ(SuiteDisplayName(c.suite), c.name) << c.suite;
}

}  // namespace
}  // namespace portvane::modem
