// Sessions on several threads at once: the primitives share nothing but
// constant tables and the AES variant chosen on first use, which these
// threads race to make.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tls/tessel.h"

namespace {

TEST(TesselConcurrency, IndependentSessionsOnManyThreads) {
  constexpr int kThreads = 4;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed. The main thread reads them after join.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      uint8_t keyBlock[40];
      // The block depends on t, so the threads use different keys: for t = 3 the last byte is 273
      // + 3 = 276, stored as 20. Client and server of one thread share the block, or neither could
      // open the other's records.
      for (int i = 0; i < 40; ++i) keyBlock[i] = static_cast<uint8_t>(i * 7 + t);
      TlsSession client, server;
      tessel_session_init(&client, TESSEL_ROLE_CLIENT);
      tessel_session_init(&server, TESSEL_ROLE_SERVER);
      for (TlsSession* s : {&client, &server}) {
        tessel_session_set_keys(s, keyBlock);
        tessel_session_activate_write(s);
        tessel_session_activate_read(s);
      }
      for (int round = 0; round < 200; ++round) {
        std::string text = "thread " + std::to_string(t) + " record " + std::to_string(round);
        uint8_t record[128], plain[128];
        uint64_t n = 0, consumed = 0, m = 0;
        // Even rounds send from the server and odd ones from the client, 100 records each way. A
        // record that is not opened leaves the two sides' counts apart, so later rounds may fail
        // too.
        TlsSession& from = round % 2 ? client : server;
        TlsSession& to = round % 2 ? server : client;
        if (tessel_encrypt(&from, record, sizeof record, &n,
                           reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                           &consumed) != TESSEL_OK ||
            tessel_decrypt(&to, plain, sizeof plain, &m, record, n, &consumed) != TESSEL_OK ||
            m != text.size() || std::memcmp(plain, text.data(), m) != 0) {
          ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << t;
}

}  // namespace
