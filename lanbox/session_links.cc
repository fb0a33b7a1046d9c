/*
 * Runs the two device connections: creating and closing endpoints, the TLS handshake, sending, and
 * the transport's callbacks. Callbacks put received bytes into buffers guarded by mu_, record
 * failures in the link's status and set events; the worker waits on those events and does the
 * longer work. Command bytes are framed inside the callback, while data bytes wait for the worker.
 * Each link has one send buffer, chain and request, so send_busy admits a single send at a time,
 * and the completion callbacks release it last, after the state that belongs to that send.
 */
#include "lanbox/session_worker.h"

#include <algorithm>
#include <cstring>

#include "lanbox/internal/session_constants.h"
#include "platform/eventlog.h"

namespace portvane::lanbox {

using namespace session;

namespace {

size_t RecordLength(const std::vector<uint8_t>& raw) {
  // The size check also covers the reads of raw[3] and raw[4], the big-endian body length: 0x01
  // 0x2C means 300 bytes after the header. Zero means the record is still incomplete.
  if (raw.size() < kTesselRecordHeaderSize) return 0;
  const size_t len = kTesselRecordHeaderSize + (static_cast<size_t>(raw[3]) << 8 | raw[4]);
  return raw.size() >= len ? len : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Endpoints

NTSTATUS Session::RebuildLink(Link& l, bool keep_alive, net::ReceiveHandler on_receive) {
  net::EventWriter write = [this](const eventlog::EntrySpec& e) {
    if (env_.log) env_.log->Write(e);
  };
  // The log refers to the local writer by address, so it is valid only until this function
  // returns.
  net::RebuildLog log{&write, env_.dos_name};
  // A disconnect left signaled by the previous connection would make the next handshake give up at
  // its first wait.
  l.disconnected.Reset();
  return l.tcp.Rebuild(this, keep_alive, on_receive, &Session::OnDisconnect, log);
}

NTSTATUS Session::MakeEndpoint(CommandLink& l) {
  return RebuildLink(l, false, &Session::OnCommandReceive);
}

// The polls keep the command link alive; the data link needs keep-alive
// unless they are off.
NTSTATUS Session::MakeEndpoint(DataLink& l) {
  return RebuildLink(l, !(cfg_.flags & kFlagNoPeriodicPoll), &Session::OnDataReceive);
}

void Session::CloseLinkCommon(Link& l) {
  l.tcp.Close();
  // Lets SendBytes accept data on the next connection, whatever became of the last send. With
  // tls_ready false, incoming command bytes are kept for the handshake and not decrypted as
  // session records.
  l.send_busy.store(false);
  l.tls_ready.store(false);
}

void Session::CloseLink(CommandLink& l) {
  CloseLinkCommon(l);
  std::lock_guard<std::mutex> lk(mu_);
  // The receive callback appends to raw under the same lock. Half a record left here would shift
  // the record boundaries of the next connection.
  l.raw.clear();
}

void Session::CloseLink(DataLink& l) {
  CloseLinkCommon(l);
  l.recv_busy.store(false);
  std::lock_guard<std::mutex> lk(mu_);
  l.raw.clear();
  rx_purge_ = false;  // nothing of the old connection is left
}

void Session::AbortLink(Link& l) {
  // Leaves the endpoint in place; the callers follow with CloseLink to release it.
  if (l.tcp.connected()) l.tcp.Abort();
}

// ---------------------------------------------------------------------------
// TLS-PSK handshake on one link, over the link's own indications.

NTSTATUS Session::RunHandshake(Link& l) {
  // One deadline covers the whole handshake, sends included. Each pass takes the bytes the
  // callback collected, advances the TLS library, sends what it produced, and waits only when no
  // progress was made.
  const int64_t deadline = Now() + static_cast<int64_t>(cfg_.connect_timeout) * kMs;
  const std::string identity = cfg_.PskIdentityUtf8();
  auto hs = std::make_unique<TlsHandshakeContext>();
  tessel_session_init(&l.tls, TESSEL_ROLE_CLIENT);
  tessel_handshake_init(hs.get(), cfg_.preshared_key.bytes.data(), cfg_.preshared_key.length,
                        reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
  std::vector<uint8_t> out(4096);
  std::vector<uint8_t> in;
  NTSTATUS st = STATUS_SUCCESS;
  for (;;) {
    {
      // The lock is held just for the move, so the receive callback can go on while the library
      // computes.
      std::lock_guard<std::mutex> lk(mu_);
      in.insert(in.end(), l.raw.begin(), l.raw.end());
      l.raw.clear();
    }
    uint64_t out_len = 0, consumed = 0;
    const TesselResult r = tessel_handshake(hs.get(), &l.tls, out.data(), out.size(), &out_len,
                                            in.data(), in.size(), &consumed);
    // Bytes not consumed stay in front of later arrivals, so a message split over several receives
    // is completed on a later pass.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(consumed, in.size())));
    if (out_len > 0) {
      // Reset comes before Send because the completion may run before Send returns; a later reset
      // would erase its signal.
      l.send_done.Reset();
      l.send_busy.store(true);
      l.send_chain = {out.data(), static_cast<size_t>(out_len), nullptr};
      NTSTATUS s = l.tcp.Send(&l.send_chain, out_len, &l.send_req,
                              &l == &cmd_ ? &Session::OnCommandSendDone : &Session::OnDataSendDone,
                              &l);
      if (s == STATUS_PENDING) {
        // A passed deadline gives a wait of zero, not a negative one.
        if (!l.send_done.Wait(std::max<int64_t>(0, deadline - Now()))) s = STATUS_IO_TIMEOUT;
        else s = l.send_req.status;
      } else if (!NT_SUCCESS(s)) {
        l.send_busy.store(false);
      }
      if (!NT_SUCCESS(s)) {
        st = s;
        break;
      }
    }
    // Checked after the output was sent, so bytes the library produced along with an error still
    // go out first.
    if (r < 0) {
      st = r == TESSEL_UNEXPECTED_MESSAGE ? STATUS_LOGON_FAILURE
           : r == TESSEL_INVALID_MESSAGE  ? static_cast<NTSTATUS>(0xC0000442)
                                          : STATUS_UNEXPECTED_NETWORK_ERROR;
      break;
    }
    if (hs->state == tessel_client_hsk_done) {
      // What is left in the local buffer is older than anything received since, hence the insert
      // at the front. Setting tls_ready under the same lock means the command callback sees either
      // an unfinished handshake or a complete, ordered buffer.
      std::lock_guard<std::mutex> lk(mu_);
      // Bytes after the handshake are records for the session.
      l.raw.insert(l.raw.begin(), in.begin(), in.end());
      l.tls_ready.store(true);
      break;
    }
    // After output or consumed input the bytes already held may allow another step, so the loop
    // does not wait yet.
    if (r == TESSEL_OK && out_len > 0) continue;
    if (r == TESSEL_OK && consumed > 0) continue;
    const int64_t left = deadline - Now();
    // An expired deadline takes precedence over a broken link in the status returned.
    if (left <= 0 || !NT_SUCCESS(l.tcp.last_status()) || l.disconnected.IsSet()) {
      st = left <= 0 ? STATUS_IO_TIMEOUT : STATUS_UNEXPECTED_NETWORK_ERROR;
      break;
    }
    // OnDisconnect sets this event too. The 100 ms cap makes the loop look at the deadline and the
    // link status even when nothing arrives.
    l.rx_event.Wait(std::min<int64_t>(left, 100 * kMs));
  }
  std::memset(hs.get(), 0, sizeof *hs);
  // The caller gets a dead connection on failure; the reconnect machine then closes the link and
  // retries after its pause.
  if (!NT_SUCCESS(st)) l.tcp.Abort();
  return st;
}

// Records that came with the last handshake flight are the session's: the
// command link's are framed here, the data link's in the worker's data step.
NTSTATUS Session::Handshake(CommandLink& l) {
  const NTSTATUS st = RunHandshake(l);
  if (!NT_SUCCESS(st)) return st;
  // Taken only now because RunHandshake locks mu_ itself and the mutex is not recursive. Without
  // this pass, records already buffered would wait until the next receive.
  std::lock_guard<std::mutex> lk(mu_);
  TlsRecordsLocked(l);
  return STATUS_SUCCESS;
}

NTSTATUS Session::Handshake(DataLink& l) {
  const NTSTATUS st = RunHandshake(l);
  // No further receive may come to announce records already buffered, so the worker is woken here.
  if (NT_SUCCESS(st)) wake_.Set();
  return st;
}

// ---------------------------------------------------------------------------
// Sending

NTSTATUS Session::SendBytes(Link& l, std::span<const uint8_t> first,
                            std::span<const uint8_t> second) {
  // The buffer, chain and request of the link still belong to the running send. This refusal is
  // not recorded as a link failure.
  if (l.send_busy.load()) return STATUS_UNSUCCESSFUL;
  const size_t n = first.size() + second.size();
  if (&l == &data_ && !l.tls_on) {
    // The data path keeps the bytes in place until the send completes: they
    // go from there, both runs in one chain.
    l.send_tail = {const_cast<uint8_t*>(second.data()), second.size(), nullptr};
    l.send_chain = {const_cast<uint8_t*>(first.data()), first.size(),
                    second.empty() ? nullptr : &l.send_tail};
    return StartSend(l, n, n);
  }
  size_t len = n;
  // Sized for a full record even on a plain link; it only grows here.
  if (l.send_buf.size() < n + kTesselRecordOverhead) l.send_buf.resize(n + kTesselRecordOverhead);
  if (l.tls_on) {
    // One record of both runs: a ring that wraps is joined where the
    // record's plaintext goes and encrypted in place.
    const uint8_t* p = first.data();
    // A single run is encrypted straight from the caller's memory. Runs of 10 and 20 bytes are
    // joined at offsets 0 and 10 of the plaintext area, giving one record of 30.
    if (!second.empty()) {
      uint8_t* join = l.send_buf.data() + kTesselRecordHeaderSize + kTesselExplicitNonceSize;
      std::memcpy(join, first.data(), first.size());
      std::memcpy(join + first.size(), second.data(), second.size());
      p = join;
    }
    uint64_t out_len = 0, consumed = 0;
    // A failure returns before send_busy is set, so the link stays free and no completion follows.
    if (tessel_encrypt(&l.tls, l.send_buf.data(), l.send_buf.size(), &out_len, p, n, &consumed) !=
        TESSEL_OK)
      return STATUS_UNEXPECTED_NETWORK_ERROR;
    len = static_cast<size_t>(out_len);
  } else {
    std::memcpy(l.send_buf.data(), first.data(), first.size());
    if (!second.empty()) std::memcpy(l.send_buf.data() + first.size(), second.data(), second.size());
  }
  l.send_chain = {l.send_buf.data(), len, nullptr};
  // len is what goes on the wire, n the plaintext size kept in send_plain; with TLS the two
  // differ.
  return StartSend(l, len, n);
}

NTSTATUS Session::StartSend(Link& l, size_t len, size_t plain) {
  // All three are set before Send because the completion may run first. Setting send_busy
  // afterwards could leave it set with no send running.
  l.send_plain.store(plain);
  l.send_done.Reset();
  l.send_busy.store(true);
  const NTSTATUS st =
      l.tcp.Send(&l.send_chain, len, &l.send_req,
                 &l == &cmd_ ? &Session::OnCommandSendDone : &Session::OnDataSendDone, &l);
  if (st != STATUS_PENDING && !NT_SUCCESS(st)) {
    l.send_busy.store(false);
    l.send_plain.store(0);
    net::RecordLinkFailure(l.status, st);
    return st;
  }
  // Success means only that the send was accepted; the outcome of a pending one comes through the
  // completion callback.
  return STATUS_SUCCESS;
}

NTSTATUS Session::SendCommand(CommandMode mode) {
  // Tested before BeginSend, so a refused command leaves no reply pending and no new watchdog
  // deadline.
  if (cmd_.send_busy.load()) return STATUS_UNSUCCESSFUL;
  std::unique_lock<std::mutex> lk(mu_);
  if (!cls_.BeginSend(Now(), cfg_.command_timeout)) return STATUS_UNSUCCESSFUL;
  const bool password = mode == CommandMode::kPassword;
  // A password packet is built from the configuration and leaves the command image untouched, so
  // its changes still wait for a later send.
  const CommandPacket packet = password ? PasswordPacket(cfg_)
                                        : images_.command.TakeSend(mode == CommandMode::kApply);
  if (packet.kind == CommandPacket::Kind::kFull && (control_ & kControlUnsent))
    control_ = static_cast<uint8_t>((control_ & ~kControlUnsent) | kControlInSend);
  // The completion callback takes mu_ itself, so the lock must be free before sending. The packet
  // is a local copy and needs no lock.
  lk.unlock();
  // The password leaves the send buffer once it has been sent.
  cmd_.wipe_after_send.store(password);
  // The wipe flag is already stored at this point, since the completion may look at it before this
  // call returns.
  const NTSTATUS st = SendBytes(cmd_, {packet.data(), packet.size});
  // A send that never started reaches no EndSend, so the wipe happens here.
  if (password && !NT_SUCCESS(st)) WipeSendBuffer(cmd_);

  if (!NT_SUCCESS(st)) {
    std::lock_guard<std::mutex> lk(mu_);
    // Takes back what BeginSend marked. Otherwise later commands would be refused and the watchdog
    // would expire for a packet that was never sent.
    cls_.SendDone();
    cls_.ClearReplyPending();
  }
  return st;
}

void Session::WipeSendBuffer(Link& l) {
  // Volatile stores cannot be dropped by the compiler, even though nothing reads the zeros back.
  volatile uint8_t* p = l.send_buf.data();
  for (size_t i = 0; i < l.send_buf.size(); ++i) p[i] = 0;
}

// ---------------------------------------------------------------------------
// Transport context

size_t Session::OnCommandReceive(net::TcpLink& link, const uint8_t* data, size_t indicated,
                                 size_t available) {
  Session* s = static_cast<Session*>(link.owner());
  CommandLink& l = s->cmd_;
  std::lock_guard<std::mutex> lk(s->mu_);
  if (!l.tls_on) {
    // On a plain link the bytes available but not indicated count as beyond: 30 indicated of 60
    // available yields one status and a discard report.
    s->CommandBytesLocked(data, indicated, available - indicated);
  } else {
    l.raw.insert(l.raw.end(), data, data + indicated);
    // Until the handshake is done the bytes just collect in raw for RunHandshake, which rx_event
    // wakes.
    if (l.tls_ready.load()) s->TlsRecordsLocked(l);
    l.rx_event.Set();
  }
  return indicated;
}

// Takes what fits; the rest is fetched later by a posted receive.
size_t Session::OnDataReceive(net::TcpLink& link, const uint8_t* data, size_t indicated,
                              size_t available) {
  Session* s = static_cast<Session*>(link.owner());
  DataLink& l = s->data_;
  std::lock_guard<std::mutex> lk(s->mu_);
  const size_t fill = l.tls_on ? l.raw.size() : s->rx_.size() + s->rx_held_;
  // The comparison keeps the unsigned subtraction from wrapping when the buffer is already over
  // its limit.
  const size_t room = kRxCapacity > fill ? kRxCapacity - fill : 0;
  const size_t n = std::min(indicated, room);
  if (l.tls_on) {
    // The worker decrypts (ReceiveTls).
    l.raw.insert(l.raw.end(), data, data + n);
    l.rx_event.Set();
  } else {
    s->rx_.insert(s->rx_.end(), data, data + n);
  }
  // With room for 100 bytes, 300 indicated and 500 available, 100 are taken and 400 announced.
  if (n < available) l.announced.store(available - n);
  s->wake_.Set();
  return n;
}

// The caller holds mu_. Each complete record becomes an indication of its own, so two records of
// one status each are both processed and nothing is discarded; an incomplete tail stays in raw.
void Session::TlsRecordsLocked(Link& l) {
  for (;;) {
    const size_t len = RecordLength(l.raw);
    if (len == 0) return;
    std::vector<uint8_t> plain(len);
    uint64_t out_len = 0, consumed = 0;
    const TesselResult r =
        tessel_decrypt(&l.tls, plain.data(), plain.size(), &out_len, l.raw.data(), len, &consumed);
    // A record that does not decrypt counts as an empty indication.
    if (r != TESSEL_OK) out_len = 0;
    // Removes the whole record by its own length, not by consumed, so one that fails to decrypt
    // cannot stall the loop.
    l.raw.erase(l.raw.begin(), l.raw.begin() + static_cast<std::ptrdiff_t>(len));
    CommandBytesLocked(plain.data(), static_cast<size_t>(out_len), 0);
  }
}

void Session::CommandBytesLocked(const uint8_t* p, size_t n, size_t beyond) {
  const Indication ind = FrameIndication(p, n, beyond);
  if (ind.discarded && env_.log) ReportDiscarded(ind, env_.dos_name, *env_.log, &marks_);
  // Bytes that answer nothing wake nobody and leave the cached status as it was; a discard has
  // been reported by then.
  if (!cls_.OnIndication(Now(), ind)) return;
  if (ind.kind == Indication::Kind::kStatus) {
    images_.status = ind.status;
    device_tx_count_ = TxCount(ind.status);
    status_arrived_ = true;
  }
  // Set after the state is stored, so a waiter that then takes mu_ finds the answer in place.
  reply_.Set();
  wake_.Set();
}

void Session::OnDisconnect(net::TcpLink& link, bool aborted) {
  Session* s = static_cast<Session*>(link.owner());
  Link& l = *s->LinkOf(link);
  // Recorded before the events are set, so whoever they wake already sees the failure.
  net::RecordLinkFailure(l.status, net::DisconnectStatus(aborted));
  l.disconnected.Set();
  l.rx_event.Set();
  s->wake_.Set();
}

void Session::EndSend(Link& l) {
  // Must run while send_busy is still set, or the wipe could erase the next packet. The exchange
  // makes it happen once per request.
  if (l.wipe_after_send.exchange(false)) WipeSendBuffer(l);
  l.send_plain.store(0);
}

void Session::OnCommandSendDone(void* ctx, NTSTATUS status, size_t) {
  // The context was passed as a Link pointer, so it is cast back to Link first and only then to
  // the derived type.
  CommandLink& l = *static_cast<CommandLink*>(static_cast<Link*>(ctx));
  Session* s = l.owner;
  if (!NT_SUCCESS(status)) net::RecordLinkFailure(l.status, status);
  {
    std::lock_guard<std::mutex> lk(s->mu_);
    s->cls_.SendDone();
    if (s->control_ & kControlInSend)
      s->control_ = static_cast<uint8_t>((s->control_ & ~kControlInSend) | kControlSent);
  }
  EndSend(l);
  // Cleared after the bookkeeping and the wipe: a sender that sees the link free can use both at
  // once.
  l.send_busy.store(false);
  l.send_done.Set();
  s->wake_.Set();
}

void Session::OnDataSendDone(void* ctx, NTSTATUS status, size_t) {
  DataLink& l = *static_cast<DataLink*>(static_cast<Link*>(ctx));
  Session* s = l.owner;
  if (!NT_SUCCESS(status)) net::RecordLinkFailure(l.status, status);
  EndSend(l);
  // The worker hands it to the data path.
  s->data_send_status_.store(status);
  // Stored after the status, so a worker that sees the flag reads the status of this send; both
  // precede the release of send_busy, which admits the next one.
  s->data_send_done_.store(true);
  l.send_busy.store(false);
  l.send_done.Set();
  s->wake_.Set();
}

void Session::OnRecvDone(void* ctx, NTSTATUS status, size_t bytes) {
  DataLink& l = *static_cast<DataLink*>(ctx);
  Session* s = l.owner;
  if (!NT_SUCCESS(status)) {
    net::RecordLinkFailure(l.status, status);
  } else {
    std::lock_guard<std::mutex> lk(s->mu_);
    if (l.tls_on) {
      l.raw.insert(l.raw.end(), l.recv_buf.data(), l.recv_buf.data() + bytes);
    } else {
      s->rx_.insert(s->rx_.end(), l.recv_buf.data(), l.recv_buf.data() + bytes);
    }
  }
  // Cleared only after the copy, since a new receive may reuse recv_buf. A failed receive clears
  // it as well, so the flag does not stay set.
  l.recv_busy.store(false);
  s->wake_.Set();
}

}  // namespace portvane::lanbox
