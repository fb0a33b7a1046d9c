// The session worker of one Lanbox port (see lanbox_device.h): the thread,
// both links with their TLS state, the three register images and the
// reconnect machine. Its rooms: session_worker.cc the thread, the loop's
// steps and the control dispatch (control_request.cc maps a request onto
// the command image); session_open.cc the open and its connects;
// session_links.cc the links' endpoints, handshakes, sends and transport
// callbacks; reconnect.cc the reconnect machine; session_close.cc the close.
//
// Threads and locking. The worker thread alone connects, sends on and
// disconnects the links and moves the reconnect state. The transport's
// indications and completions run on the loop thread with the transport
// lock held; they take mu_ only to store statuses, counts, received bytes
// and the status image, then set events. The worker never holds mu_ across
// a transport call or a call into the PortContext (lock order: transport
// lock, then mu_; the port lock is never taken under mu_).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lanbox/command_image.h"
#include "lanbox/data_path.h"
#include "lanbox/lanbox_device.h"
#include "lanbox/port_config.h"
#include "lanbox/reconnect.h"
#include "lanbox/register_image.h"
#include "net/tcp_link.h"
#include "platform/event.h"
#include "serial/port_device.h"
#include "tls/tessel.h"

namespace portvane::lanbox {

// The device side of one Lanbox port, as the port's dispatch calls it.
class Session final : public serial::PortDevice {
 public:
  explicit Session(LanboxEnv env);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  NTSTATUS Open(serial::PortContext& port, serial::Request& create) override;
  void Close(serial::PortContext& port) override;
  void Wake(serial::PortContext&) override { wake_.Set(); }
  serial::ControlDecision OnControl(serial::PortContext& port, serial::Request& request) override;
  void PurgeReceive(serial::PortContext& port) override;
  // Entry rule of writes while the data link is down (application thread).
  NTSTATUS AdmitWrite(serial::PortContext& port, serial::Request& request) override;
  // The port's write-brake timer fired (timer thread).
  void OnBrakeTimer(serial::PortContext& port) override;

  // Observation for tests and diagnostics.
  int reconnect_state() const { return static_cast<int>(reconnect_.load()); }  // ReconnectState
  bool links_healthy() const;
  RegisterImage command_image() const;

  // What both links have: the TCP endpoint, its status and TLS state, the
  // send request and the TLS bytes received but not yet decrypted.
  struct Link {
    Link(Session* s, net::TransportLoop& loop) : owner(s), tcp(loop) {}
    Session* owner;
    net::TcpLink tcp;
    std::atomic<NTSTATUS> status{STATUS_UNSUCCESSFUL};
    bool tls_on = false;           // worker only
    std::atomic<bool> tls_ready{false};  // records are protected from now on
    // Write side worker only; read side under mu_ (command link) or worker
    // only (data link, through the TLS receive buffers).
    TlsSession tls{};
    Event rx_event{Event::Kind::kAutoReset};
    Event disconnected{Event::Kind::kManualReset};
    Event send_done{Event::Kind::kManualReset};
    // Guarded by mu_.
    std::vector<uint8_t> raw;  // TLS bytes not yet decrypted
    // Send request: worker starts it, the completion ends it. The chain has
    // room for the two runs of a ring that wraps.
    net::IoRequest send_req;
    net::BufferChain send_chain;
    net::BufferChain send_tail;
    std::vector<uint8_t> send_buf;
    std::atomic<bool> send_busy{false};
    std::atomic<size_t> send_plain{0};  // plaintext bytes of the send in flight
    std::atomic<bool> wipe_after_send{false};  // the send in flight carries a secret
  };

  // The command link: its indications are framed as they arrive, on the
  // transport's thread.
  struct CommandLink : Link {
    using Link::Link;
  };

  // The data link: what an indication does not take is fetched by a
  // posted receive.
  struct DataLink : Link {
    using Link::Link;
    net::IoRequest recv_req;
    net::BufferChain recv_chain;
    std::vector<uint8_t> recv_buf;
    std::atomic<bool> recv_busy{false};
    std::atomic<size_t> announced{0};
  };

 private:
  void Thread();
  NTSTATUS DoOpen();
  NTSTATUS Connect();
  NTSTATUS ConnectCommandLink(int64_t deadline, uint32_t* address_failures);
  NTSTATUS ConnectDataLink(int64_t deadline, uint32_t* address_failures);
  // One connect of a link under the local-port rule (a used local port
  // gets a new endpoint and the next one).
  template <typename L>
  NTSTATUS ConnectLink(L& l, uint32_t remote_port, int64_t deadline, uint32_t unique,
                       uint32_t* address_failures);
  NTSTATUS Resolve();
  NTSTATUS MakeEndpoint(CommandLink& l);
  NTSTATUS MakeEndpoint(DataLink& l);
  NTSTATUS RebuildLink(Link& l, bool keep_alive, net::ReceiveHandler on_receive);
  NTSTATUS Handshake(CommandLink& l);
  NTSTATUS Handshake(DataLink& l);
  NTSTATUS RunHandshake(Link& l);
  void CloseLink(CommandLink& l);
  void CloseLink(DataLink& l);
  void CloseLinkCommon(Link& l);
  void AbortLink(Link& l);
  // The TLS closing alert of a link, waiting at most timeout_ms for the
  // send before and the alert's own.
  void SendCloseNotify(Link& l, uint32_t timeout_ms);
  void DoClose();
  void ServiceCommandLink();
  void DataStep();
  void FinishTransmitPurge();
  void ReconnectStep();
  void FinishReconnect();
  void WaitStep(int64_t ms);
  void SetReconnect(ReconnectState s) { reconnect_.store(s); }
  ReconnectState reconnect() const { return reconnect_.load(); }
  void ReceiveTls();
  int64_t WaitTimeout() const;

  // The data link as the data path sees it.
  class PathSink final : public DataLinkSink {
   public:
    explicit PathSink(Session* s) : s_(s) {}
    bool Up() const override;
    NTSTATUS Send(std::span<const uint8_t> first, std::span<const uint8_t> second) override;
    void Wake() override { s_->wake_.Set(); }

   private:
    Session* s_;
  };

  // Sends on a link: the bytes go out as they are, or as one TLS record.
  // A plain send of the data link goes from the transmit ring itself (its
  // two runs in one chain), every other send from the link's send buffer.
  NTSTATUS SendBytes(Link& l, std::span<const uint8_t> first,
                     std::span<const uint8_t> second = {});
  NTSTATUS StartSend(Link& l, size_t len, size_t plain);
  static void WipeSendBuffer(Link& l);
  // The command packets.
  enum class CommandMode {
    kNormal,    // the full image when it changed, else a poll
    kApply,     // the full image with apply-line-settings
    kPassword,  // the password packet
  };
  NTSTATUS SendCommand(CommandMode mode);
  bool WaitReply(uint32_t ms);
  void InitImagesFromStatus();

  // Transport context.
  static size_t OnCommandReceive(net::TcpLink& link, const uint8_t* data, size_t indicated,
                                 size_t available);
  static size_t OnDataReceive(net::TcpLink& link, const uint8_t* data, size_t indicated,
                              size_t available);
  static void OnDisconnect(net::TcpLink& link, bool aborted);
  static void OnCommandSendDone(void* ctx, NTSTATUS status, size_t bytes);
  static void OnDataSendDone(void* ctx, NTSTATUS status, size_t bytes);
  static void OnRecvDone(void* ctx, NTSTATUS status, size_t bytes);
  // The part of a send completion both links share; after it the link
  // takes the next send.
  static void EndSend(Link& l);
  Link* LinkOf(net::TcpLink& t) {
    return &t == &cmd_.tcp ? static_cast<Link*>(&cmd_) : static_cast<Link*>(&data_);
  }
  void CommandBytesLocked(const uint8_t* p, size_t n, size_t beyond);
  // Decrypts the whole records of the command link (the data link's go
  // through the data path's TlsReceive in the worker).
  void TlsRecordsLocked(Link& l);

  void Log(uint32_t id, uint32_t unique, NTSTATUS status, uint32_t number = 0,
           eventlog::NumberFormat fmt = eventlog::NumberFormat::kNone,
           std::optional<std::string> text = std::nullopt, uint8_t major = 0) const;
  int64_t Now() const { return env_.clock->Now(); }
  void SleepMs(int64_t ms) const;

  const LanboxEnv env_;
  serial::PortContext* port_ = nullptr;
  serial::Request* create_ = nullptr;
  uint32_t pid_ = 0;
  std::thread thread_;
  Event wake_{Event::Kind::kAutoReset};
  Event reply_{Event::Kind::kManualReset};
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};

  // Worker only.
  PortConfig cfg_;
  BaudRates rates_;
  uint32_t resolved_ = 0;
  int64_t open_begin_ = 0;
  int64_t next_poll_ = 0;
  int64_t next_step_ = 0;
  bool first_status_seen_ = false;
  bool msg_data_ = false, msg_cmd_ = false, msg_resources_ = false;
  bool byte_writes_logged_ = false;  // stays until the driver restarts
  std::vector<uint8_t> rx_work_;     // received bytes on their way to the port

  mutable std::mutex mu_;
  // Guarded by mu_.
  RegisterImages images_;
  CommandLinkState cls_;
  bool status_arrived_ = false;    // a status came since the service last looked
  bool want_fresh_ = false;        // a control request waits for the next status
  // Where the packet of a control change is; the bits may be set together
  // (a change can wait while the packet of an earlier one is in flight).
  enum ControlFlag : uint8_t {
    kControlUnsent = 0x01,  // a control change waits for its packet
    kControlInSend = 0x02,  // ... which is in flight
    kControlSent = 0x04,    // ... which has been sent completely
  };
  uint8_t control_ = 0;  // ControlFlag bits
  uint16_t device_tx_count_ = 0;
  std::vector<uint8_t> rx_;        // data received, not yet given to the port
  size_t rx_held_ = 0;             // bytes of rx_work_ the port is taking now
  // A receive purge completed; with TLS the worker drops the plaintext of
  // the records received before it: those it holds and those that begin in
  // the first rx_purge_raw_ bytes of data_.raw.
  bool rx_purge_ = false;
  size_t rx_purge_raw_ = 0;
  uint64_t rx_purges_ = 0;  // receive purges so far
  static constexpr size_t kRxCapacity = 65536;

  std::atomic<ReconnectState> reconnect_{ReconnectState::kHealthy};
  PortLogMarks marks_;

  // The data path of the open: made by the worker once the port's buffers
  // exist, ended by the worker after the close while the port is still
  // there. AdmitWrite and OnBrakeTimer reach it from other threads through
  // path_ready_, which is null outside the open. path_mu_ keeps the data
  // path alive while such a call runs (lock order: path_mu_, then the port
  // lock; mu_ is never taken under path_mu_).
  PathSink sink_{this};
  std::unique_ptr<DataPath> path_;
  std::mutex path_mu_;
  DataPath* path_ready_ = nullptr;  // guarded by path_mu_
  std::unique_ptr<TlsReceive> tls_rx_;  // worker only
  // Completion of the data path's send on the data link (loop thread to
  // worker).
  std::atomic<bool> data_send_done_{false};
  std::atomic<NTSTATUS> data_send_status_{STATUS_SUCCESS};
  // PURGE with SERIAL_PURGE_TXCLEAR under `Flags` 0x1000 reached the port
  // (application thread to worker).
  std::atomic<bool> purge_tx_{false};

  CommandLink cmd_;
  DataLink data_;
};

}  // namespace portvane::lanbox
