// The session worker of one Lanbox port (see lanbox_device.h): the thread,
// both links with their TLS state, the three register images and the
// reconnect machine.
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
#include <string>
#include <thread>
#include <vector>

#include "lanbox/command_image.h"
#include "lanbox/data_path.h"
#include "lanbox/lanbox_device.h"
#include "lanbox/port_config.h"
#include "lanbox/register_image.h"
#include "net/tcp_link.h"
#include "platform/event.h"
#include "tls/tessel.h"

namespace portvane::lanbox {

class Session {
 public:
  explicit Session(LanboxEnv env);
  ~Session();

  NTSTATUS Open(serial::PortContext& port, serial::Request& create);
  void Close();
  void Wake() { wake_.Set(); }
  serial::ControlDecision OnControl(serial::Request& request);
  void PurgeReceive();
  // Entry rule of writes while the data link is down (application thread).
  NTSTATUS AdmitWrite(serial::Request& request);
  // The port's write-brake timer fired (timer thread).
  void OnBrakeTimer();

  int reconnect_state() const { return reconnect_.load(); }
  bool links_healthy() const;
  RegisterImage command_image() const;

  // One link: the TCP endpoint, its status and TLS state, its send and
  // receive requests and the bytes received but not yet processed.
  struct Link {
    Link(Session* s, net::TransportLoop& loop, bool is_data)
        : owner(s), tcp(loop), data(is_data) {}
    Session* owner;
    net::TcpLink tcp;
    const bool data;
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
    // Send request: worker starts it, the completion ends it.
    net::IoRequest send_req;
    net::BufferChain send_chain;
    std::vector<uint8_t> send_buf;
    std::atomic<bool> send_busy{false};
    std::atomic<size_t> send_plain{0};  // plaintext bytes of the send in flight
    std::atomic<bool> wipe_after_send{false};  // the send in flight carries a secret
    // Receive request of the data link (posted when an indication was not
    // taken whole).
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
  NTSTATUS Resolve();
  NTSTATUS MakeEndpoint(Link& l);
  NTSTATUS Handshake(Link& l);
  void CloseLink(Link& l);
  void AbortLink(Link& l);
  void DoClose();
  void ServiceCommandLink();
  void DataStep();
  void FinishTransmitPurge();
  void ReconnectStep();
  void WaitStep(int64_t ms);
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
    std::vector<uint8_t> buf_;
  };

  // Sends on a link: the bytes go out as they are, or as one TLS record.
  NTSTATUS SendBytes(Link& l, const uint8_t* p, size_t n);
  static void WipeSendBuffer(Link& l);
  // Command packets: mode 0 normal (full when changed, else poll), 1 full
  // with apply-line-settings, 2 password.
  NTSTATUS SendCommand(int mode);
  bool WaitReply(uint32_t ms);
  void InitImagesFromStatus();

  // Transport context.
  static size_t OnReceive(net::TcpLink& link, const uint8_t* data, size_t indicated,
                          size_t available);
  static void OnDisconnect(net::TcpLink& link, bool aborted);
  static void OnSendDone(void* ctx, NTSTATUS status, size_t bytes);
  static void OnRecvDone(void* ctx, NTSTATUS status, size_t bytes);
  Link* LinkOf(net::TcpLink& t) { return &t == &cmd_.tcp ? &cmd_ : &data_; }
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
  bool control_unsent_ = false;    // a control change waits for its packet
  bool control_in_send_ = false;   // ... which is in flight
  bool control_sent_ = false;      // ... which has been sent completely
  uint16_t device_tx_count_ = 0;
  std::vector<uint8_t> rx_;        // data received, not yet given to the port
  // A receive purge completed; with TLS the worker drops the plaintext of
  // the records received before it: those it holds and those that begin in
  // the first rx_purge_raw_ bytes of data_.raw.
  bool rx_purge_ = false;
  size_t rx_purge_raw_ = 0;
  uint64_t rx_purges_ = 0;  // receive purges so far
  static constexpr size_t kRxCapacity = 65536;

  std::atomic<int> reconnect_{0};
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

  Link cmd_;
  Link data_;
};

}  // namespace portvane::lanbox
