// A modem port as an application sees it: requests through the port's
// dispatcher, the modem's worker passes run by hand on simulated time.
#include "modem/modem_device.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/timer.h"
#include "serial/driver_host.h"
#include "serial/port_context.h"
#include "tests/support/test_env.h"
#include "tests/support/event_records.h"

namespace portvane::modem {
namespace {

using serial::Request;
using serial::RequestPtr;

constexpr const char* kKeyName = "Vanedial0";

int64_t Ms(int64_t ms) { return ms * k100nsPerMs; }

std::vector<uint8_t> Str(const std::string& s) { return {s.begin(), s.end()}; }

// Fresh registry, event log and folders for every test.
void FreshRoot() {
  const std::string dir = portvane::testing::MakeTempDir("modem");
  for (const char* s : {"root", "run", "dev"}) paths::MakeDirs(dir + "/" + s);
  setenv("PORTVANE_ROOT", (dir + "/root").c_str(), 1);
  setenv("PORTVANE_RUNDIR", (dir + "/run").c_str(), 1);
  setenv("PORTVANE_DEVDIR", (dir + "/dev").c_str(), 1);
  reg::Store::ResetMachine();
}

reg::Key PortKey() {
  reg::Key k;
  EXPECT_EQ(reg::Key::LocalMachine().Create(ModemPortKey(kKeyName), &k), ERROR_SUCCESS);
  return k;
}

class ModemDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FreshRoot();
    key_ = PortKey();
  }
  void TearDown() override {
    if (dev_) dev_->Stop();
  }

  // The port as the driver creates it at start.
  void Create() {
    ModemDevice::Config c;
    c.key_name = kKeyName;
    c.dos_name = "COM7";
    c.log = &log_;
    c.threaded = false;
    c.mark_opened = [this](uint32_t pid) { markers_.push_back(static_cast<int64_t>(pid)); };
    c.unmark_opened = [this] { markers_.push_back(-1); };
    dev_ = std::make_unique<ModemDevice>(port_, std::move(c));
    port_.SetDevice(dev_.get());
  }
  void Open(uint32_t pid = 4711) {
    auto r = Request::Make(serial::IRP_MJ_CREATE);
    r->process_id = pid;
    port_.Dispatch(r);
    ASSERT_TRUE(r->completed());
    ASSERT_EQ(r->status, STATUS_SUCCESS);
  }
  void CloseHandle() {
    port_.Dispatch(Request::Make(serial::IRP_MJ_CLEANUP));
    port_.Dispatch(Request::Make(serial::IRP_MJ_CLOSE));
  }
  void CreateAndOpen() {
    Create();
    Open();
  }
  RequestPtr Write(const std::string& s) {
    auto r = Request::Make(serial::IRP_MJ_WRITE);
    r->input = Str(s);
    port_.Dispatch(r);
    return r;
  }
  RequestPtr Ioctl(uint32_t code, std::vector<uint8_t> in = {}, uint32_t out = 0) {
    auto r = Request::Make(serial::IRP_MJ_DEVICE_CONTROL, code);
    r->input = std::move(in);
    r->output_length = out;
    port_.Dispatch(r);
    return r;
  }
  uint8_t ModemStatus() {
    auto r = Ioctl(serial::IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    EXPECT_TRUE(r->completed());
    return r->output.empty() ? 0 : r->output[0];
  }
  // Everything the read ring holds, read as the application reads it.
  std::string ReadAvailable() {
    const size_t n = port_.ReadRingCount();
    if (n == 0) return {};
    auto r = Request::Make(serial::IRP_MJ_READ);
    r->output_length = static_cast<uint32_t>(n);
    port_.Dispatch(r);
    EXPECT_TRUE(r->completed());
    return std::string(r->output.begin(), r->output.begin() + static_cast<long>(r->information));
  }
  // Types the bytes, runs a worker pass and returns the modem's answer.
  std::string Type(const std::string& s) {
    auto w = Write(s);
    dev_->RunPass();
    EXPECT_TRUE(w->completed()) << s;
    return ReadAvailable();
  }
  void Pass(int64_t after_ms = 0) {
    timers_.Advance(Ms(after_ms));
    dev_->RunPass();
  }
  uint32_t Dword(const char* name) {
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(key_.QueryDword(name, &v), ERROR_SUCCESS) << name;
    return v;
  }

  reg::Key key_;
  eventlog::EventLog log_{eventlog::Source::kVanedial};
  SimulatedClock clock_{Ms(1000000)};
  SimulatedTimerService timers_{clock_};
  serial::PortContext port_{timers_};
  std::unique_ptr<ModemDevice> dev_;  // stopped before the port goes
  std::vector<int64_t> markers_;
};

TEST_F(ModemDeviceTest, CommandLinesGetTheirAnswers) {
  CreateAndOpen();
  struct Case {
    const char* typed;
    const char* answer;
  } cases[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},
      {"at\r", "at\r\r\nOK\r\n"},
      {"ATD10.0.0.5\r", "ATD10.0.0.5\r\r\nERROR\r\n"},
      {"ATDS=0\r", "ATDS=0\r\r\nERROR\r\n"},
      {"ATH\r", "ATH\r\r\nOK\r\n"},  // no call to end
      {"ATA\r", "ATA\r\r\nERROR\r\n"},  // nothing rings
      {"ATO\r", "ATO\r\r\nERROR\r\n"},  // no call to go on-line with
      {"ATS7?\r", "ATS7?\r\r\n050\r\n\r\nOK\r\n"},
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"AT\r", "\r\nOK\r\n"},
      {"ATV0\r", "0\r"},
      {"ATD1\r", "4\r"},
  };
  for (const Case& c : cases) EXPECT_EQ(Type(c.typed), c.answer) << c.typed;
}

TEST_F(ModemDeviceTest, WritesCompleteOnlyWhenConsumed) {
  CreateAndOpen();
  auto first = Write("AT");
  auto second = Write("\r");
  EXPECT_FALSE(first->completed());  // nothing consumed before the worker ran
  dev_->RunPass();
  ASSERT_TRUE(first->completed());
  EXPECT_EQ(first->status, STATUS_SUCCESS);
  EXPECT_EQ(first->information, 2u);
  // The next write became current after the first completed; the next pass
  // consumes it.
  EXPECT_FALSE(second->completed());
  dev_->RunPass();
  ASSERT_TRUE(second->completed());
  EXPECT_EQ(second->information, 1u);
  EXPECT_EQ(ReadAvailable(), "AT\r\r\nOK\r\n");
}

TEST_F(ModemDeviceTest, LongWriteIsConsumedOverSeveralPassesWithoutLoss) {
  CreateAndOpen();
  ASSERT_EQ(Type("ATE0\r"), "ATE0\r\r\nOK\r\n");
  std::string lines;
  while (lines.size() < kModemInputPerPass + 100) lines += "AT\r";
  auto w = Write(lines);
  dev_->RunPass();
  EXPECT_FALSE(w->completed());
  dev_->RunPass();
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(w->information, lines.size());
  // Without input flow control the answers beyond the 4096-byte ring are
  // lost, as on a real port.
  EXPECT_GT(port_.ReadRingCount(), kModemReadRing - 8);
  EXPECT_LE(port_.ReadRingCount(), kModemReadRing);
}

TEST_F(ModemDeviceTest, InputFlowControlHoldsOutputAndInputInsteadOfLosingThem) {
  CreateAndOpen();
  // RTS handshake: the port may not overfill its read ring.
  serial::SERIAL_HANDFLOW hf{serial::SERIAL_DTR_CONTROL, serial::SERIAL_RTS_HANDSHAKE, 2048, 512};
  std::vector<uint8_t> in(sizeof hf);
  std::memcpy(in.data(), &hf, sizeof hf);
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_SET_HANDFLOW, in)->status, STATUS_SUCCESS);
  ASSERT_EQ(Type("ATE0\r"), "ATE0\r\r\nOK\r\n");
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "AT\r";
  auto w = Write(lines);
  std::string got;
  for (int i = 0; i < 100 && got.size() < 6000; ++i) {
    dev_->RunPass();
    got += ReadAvailable();
  }
  ASSERT_TRUE(w->completed());
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "\r\nOK\r\n";
  EXPECT_EQ(got, expected);
}

TEST_F(ModemDeviceTest, ImmediateCharacterIsTakenFirst) {
  port_.SetImmediateCharDirect(true);
  CreateAndOpen();
  auto w = Write("T\r");
  auto c = Ioctl(serial::IOCTL_SERIAL_IMMEDIATE_CHAR, {'A'});
  EXPECT_FALSE(c->completed());
  dev_->RunPass();
  ASSERT_TRUE(c->completed());
  EXPECT_EQ(c->status, STATUS_SUCCESS);
  EXPECT_EQ(c->information, 1u);
  ASSERT_TRUE(w->completed());
  EXPECT_EQ(ReadAvailable(), "AT\r\r\nOK\r\n");
}

TEST_F(ModemDeviceTest, OneTimeCommandRunsAtCreationAndItsOutputDoesNotReachTheFirstOpener) {
  ASSERT_EQ(key_.SetString("ExecuteOnce", "s7=77&w"), ERROR_SUCCESS);
  Create();
  EXPECT_EQ(dev_->state().s[7], 77);
  std::vector<uint8_t> p0;
  ASSERT_EQ(key_.QueryBinary("Profile0", &p0), ERROR_SUCCESS);
  ASSERT_EQ(p0.size(), kRegisterCount);
  EXPECT_EQ(p0[7], 77);
  std::string once;
  EXPECT_EQ(key_.QueryString("ExecuteOnce", &once), ERROR_FILE_NOT_FOUND);
  // Its "OK" went to the receive direction of the closed port; the open
  // empties the buffers, so the first opener starts clean.
  EXPECT_EQ(port_.ReadRingCount(), 6u);
  Open();
  EXPECT_EQ(ReadAvailable(), "");
  // The command buffer was emptied after the one-time command: A/ repeats
  // nothing (and stores nothing).
  const uint32_t writes = Dword("FlashCycles");
  EXPECT_EQ(Type("A/"), "A/\r\nOK\r\n");
  EXPECT_EQ(Dword("FlashCycles"), writes);
  EXPECT_EQ(Type("AT\r"), "AT\r\r\nOK\r\n");
  EXPECT_EQ(dev_->state().s[7], 77);
}

TEST_F(ModemDeviceTest, ProfilesAreLoadedAtCreation) {
  Registers stored = FactoryProfile(0);
  stored[sreg::kOptions14] &= static_cast<uint8_t>(~sreg::kS14Echo);  // E0
  Registers p1 = FactoryProfile(1);
  p1[7] = 33;
  ASSERT_EQ(key_.SetDword("CfgVersion", 1), ERROR_SUCCESS);
  ASSERT_EQ(key_.SetDword("ActiveProfile", 1), ERROR_SUCCESS);
  ASSERT_EQ(key_.SetValue("Profile0", reg::REG_BINARY, stored.data(), stored.size()), ERROR_SUCCESS);
  ASSERT_EQ(key_.SetValue("Profile1", reg::REG_BINARY, p1.data(), p1.size()), ERROR_SUCCESS);
  CreateAndOpen();
  EXPECT_EQ(Type("ATS7?\r"), "ATS7?\r\r\n033\r\n\r\nOK\r\n");
  EXPECT_EQ(Type("ATZ0\r"), "ATZ0\r\r\nOK\r\n");
  EXPECT_EQ(Type("AT\r"), "\r\nOK\r\n");  // profile 0 has echo off
}

TEST_F(ModemDeviceTest, FreshPortGetsItsProfilesWritten) {
  Create();
  EXPECT_EQ(Dword("FlashCycles"), 1u);
  EXPECT_EQ(Dword("CfgVersion"), 1u);
  const std::vector<eventlog::Record> recs = portvane::test_support::EventRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message_id, 0x60040066u);
}

TEST_F(ModemDeviceTest, OpenedByMarkerFollowsOpenAndClose) {
  CreateAndOpen();
  CloseHandle();
  Open(99);
  CloseHandle();
  EXPECT_EQ(markers_, (std::vector<int64_t>{4711, -1, 99, -1}));
}

TEST_F(ModemDeviceTest, StatusLinesOfTheIdleModem) {
  CreateAndOpen();
  constexpr uint8_t kCts = 0x10, kDsr = 0x20, kDcd = 0x80;
  struct Case {
    const char* line;
    uint8_t lines;
  } cases[] = {
      {"AT&F\r", kCts | kDsr},         // &C1 &S0 &R1 &K3
      {"AT&C0\r", kCts | kDsr | kDcd},  // DCD always on
      {"AT&C1&S1\r", kCts},             // DSR follows the (absent) remote modem
      {"AT&R0\r", kCts},                // hardware flow control still keeps CTS on
      {"AT&K0\r", 0},                   // neither: CTS follows the remote modem
      {"AT&R1\r", kCts},
      {"ATZ\r", kCts | kDsr},
  };
  for (const Case& c : cases) {
    Type(c.line);
    EXPECT_EQ(ModemStatus() & 0xF0, c.lines) << c.line;
  }
}

TEST_F(ModemDeviceTest, StatusLineChangesRaiseTheirEvents) {
  CreateAndOpen();
  const uint32_t mask = serial::SERIAL_EV_RLSD | serial::SERIAL_EV_DSR;
  std::vector<uint8_t> in(4);
  std::memcpy(in.data(), &mask, 4);
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_SET_WAIT_MASK, in)->status, STATUS_SUCCESS);
  auto wait = Ioctl(serial::IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  EXPECT_FALSE(wait->completed());
  Type("AT&C0\r");
  ASSERT_TRUE(wait->completed());
  uint32_t events = 0;
  std::memcpy(&events, wait->output.data(), 4);
  EXPECT_EQ(events, serial::SERIAL_EV_RLSD);
}

TEST_F(ModemDeviceTest, OutputPassesTheReceiveProcessing) {
  CreateAndOpen();
  // The event character raises EV_RXFLAG like a received byte.
  serial::SERIAL_CHARS chars{0, 0, 0, 'K', 0x11, 0x13};
  std::vector<uint8_t> in(sizeof chars);
  std::memcpy(in.data(), &chars, sizeof chars);
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_SET_CHARS, in)->status, STATUS_SUCCESS);
  const uint32_t mask = serial::SERIAL_EV_RXFLAG;
  std::vector<uint8_t> m(4);
  std::memcpy(m.data(), &mask, 4);
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_SET_WAIT_MASK, m)->status, STATUS_SUCCESS);
  auto wait = Ioctl(serial::IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  EXPECT_EQ(Type("AT\r"), "AT\r\r\nOK\r\n");
  EXPECT_TRUE(wait->completed());
}

TEST_F(ModemDeviceTest, TransmitHoldKeepsInputWaiting) {
  CreateAndOpen();
  // CTS handshake while CTS is off: the written bytes wait.
  ASSERT_EQ(Type("AT&K0&R0\r"), "AT&K0&R0\r\r\nOK\r\n");
  serial::SERIAL_HANDFLOW hf{serial::SERIAL_DTR_CONTROL | serial::SERIAL_CTS_HANDSHAKE,
                             serial::SERIAL_RTS_CONTROL, 2048, 512};
  std::vector<uint8_t> in(sizeof hf);
  std::memcpy(in.data(), &hf, sizeof hf);
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_SET_HANDFLOW, in)->status, STATUS_SUCCESS);
  auto w = Write("AT&R1\r");
  dev_->RunPass();
  EXPECT_FALSE(w->completed());
  EXPECT_EQ(ReadAvailable(), "");
  // Without the handshake the line goes through and switches CTS on.
  hf.ControlHandShake = serial::SERIAL_DTR_CONTROL;
  std::memcpy(in.data(), &hf, sizeof hf);
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_SET_HANDFLOW, in)->status, STATUS_SUCCESS);
  dev_->RunPass();
  EXPECT_TRUE(w->completed());
  EXPECT_EQ(ReadAvailable(), "AT&R1\r\r\nOK\r\n");
  EXPECT_EQ(ModemStatus() & 0x10, 0x10);
}

TEST_F(ModemDeviceTest, EscapeSequenceLeavesDumbMode) {
  CreateAndOpen();
  ASSERT_EQ(Type("AT&E1\r"), "AT&E1\r\r\nOK\r\n");
  // Dumb mode: AT is only echoed.
  EXPECT_EQ(Type("AT\r"), "AT\r");
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> steps;  // bytes, then ms until the next pass
    bool recognised;
  } cases[] = {
      {"three with short gaps", {{"+", 500}, {"+", 500}, {"+", 1100}}, true},
      {"four", {{"++++", 1100}}, false},
      {"no leading pause", {{"x", 500}, {"+++", 1100}}, false},
      {"no trailing pause", {{"+++", 500}, {"x", 1100}}, false},
  };
  for (const Case& c : cases) {
    Pass(1100);  // the pause before the sequence (S12 = 50: one second)
    std::string out;
    for (const auto& [bytes, wait] : c.steps) {
      out += Type(bytes);
      Pass(wait);
    }
    out += ReadAvailable();
    const std::string echoed = out.substr(0, out.find('\r'));
    EXPECT_EQ(out.substr(echoed.size()), c.recognised ? "\r\nOK\r\n" : "") << c.name;
    EXPECT_EQ(dev_->state().dumb(), !c.recognised) << c.name;
    if (c.recognised) {
      EXPECT_EQ(Type("AT\r"), "AT\r\r\nOK\r\n");
      ASSERT_EQ(Type("AT&E1\r"), "AT&E1\r\r\nOK\r\n");
    }
  }
}

TEST_F(ModemDeviceTest, EscapeCharacterAbove127NeverTriggers) {
  CreateAndOpen();
  ASSERT_EQ(Type("ATS2=128&E1\r"), "ATS2=128&E1\r\r\nOK\r\n");
  Pass(1100);
  std::string out = Type("\x80\x80\x80");
  Pass(1100);
  out += ReadAvailable();
  EXPECT_EQ(out.size(), 3u);  // the echo only
  EXPECT_TRUE(dev_->state().dumb());
}

TEST_F(ModemDeviceTest, DtrDropLongerThanS25WithD3ResetsTheModem) {
  CreateAndOpen();
  ASSERT_EQ(Type("AT&D3\r"), "AT&D3\r\r\nOK\r\n");
  ASSERT_EQ(Type("ATS7=9E0\r"), "ATS7=9E0\r\r\nOK\r\n");  // not stored
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_SET_DTR)->status, STATUS_SUCCESS);
  // A drop of 40 ms (S25 = 5: 50 ms) has no effect.
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_CLR_DTR)->status, STATUS_SUCCESS);
  Pass(40);
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_SET_DTR)->status, STATUS_SUCCESS);
  Pass(100);
  EXPECT_EQ(ReadAvailable(), "");
  EXPECT_EQ(dev_->state().s[7], 9);
  // A drop held past the limit resets at the first pass after it.
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_CLR_DTR)->status, STATUS_SUCCESS);
  Pass(50);
  EXPECT_EQ(ReadAvailable(), "");
  Pass(10);
  EXPECT_EQ(ReadAvailable(), "\r\nOK\r\n");
  EXPECT_EQ(dev_->state().s[7], 50);  // the power-on profile from memory
  Pass(1000);
  EXPECT_EQ(ReadAvailable(), "");  // once per drop
  EXPECT_EQ(Type("AT\r"), "AT\r\r\nOK\r\n");
}

TEST_F(ModemDeviceTest, DtrDropWithD2IsIgnoredWhileIdle) {
  CreateAndOpen();
  ASSERT_EQ(Type("ATS7=9\r"), "ATS7=9\r\r\nOK\r\n");
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_SET_DTR)->status, STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_CLR_DTR)->status, STATUS_SUCCESS);
  Pass(500);
  EXPECT_EQ(ReadAvailable(), "");
  EXPECT_EQ(dev_->state().s[7], 9);
}

TEST_F(ModemDeviceTest, ClosingDropsDtrAndRts) {
  CreateAndOpen();
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_SET_DTR)->status, STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(serial::IOCTL_SERIAL_SET_RTS)->status, STATUS_SUCCESS);
  ASSERT_EQ(port_.Settings().dtr_rts, serial::SERIAL_DTR_STATE | serial::SERIAL_RTS_STATE);
  ASSERT_EQ(Type("AT&D3S7=9\r"), "AT&D3S7=9\r\r\nOK\r\n");
  CloseHandle();
  EXPECT_EQ(port_.Settings().dtr_rts, 0u);
  // The drop counts like one the application made: &D3 resets the closed modem.
  Pass(100);
  EXPECT_EQ(dev_->state().s[7], 50);
}

// The device of a real driver host: the marker lands in the port's emulated
// device entry.
TEST(ModemDeviceHostTest, OpenedByProcessIsWrittenAtOpenAndDeletedAtClose) {
  FreshRoot();
  reg::Key sub = PortKey();
  ASSERT_EQ(sub.SetString("DosDevices", "COM7"), ERROR_SUCCESS);
  SimulatedClock clock;
  SimulatedTimerService timers(clock);
  serial::DriverHost with_modem(
      serial::ModemDriver(), timers, [&with_modem](serial::DriverHost::Port& p) {
        return ModemDevice::ForHost(with_modem, p, nullptr, /*threaded=*/false);
      });
  ASSERT_EQ(with_modem.Start(), STATUS_SUCCESS);
  serial::DriverHost::Port* port = with_modem.FindByDosName("COM7");
  ASSERT_NE(port, nullptr);
  const std::string params =
      "SYSTEM\\CurrentControlSet\\Enum\\VANEDIAL\\PNP0501\\Vanedial0\\Device Parameters";
  auto marker = [&]() -> int64_t {
    reg::Key k;
    uint32_t v = 0;
    if (reg::Key::LocalMachine().Open(params, &k) != ERROR_SUCCESS) return -2;
    if (k.QueryDword("OpenedByProcess", &v) != ERROR_SUCCESS) return -1;
    return v;
  };
  EXPECT_EQ(marker(), -1);
  auto create = Request::Make(serial::IRP_MJ_CREATE);
  create->process_id = 4242;
  port->context->Dispatch(create);
  ASSERT_EQ(create->status, STATUS_SUCCESS);
  EXPECT_EQ(marker(), 4242);
  port->context->Dispatch(Request::Make(serial::IRP_MJ_CLEANUP));
  port->context->Dispatch(Request::Make(serial::IRP_MJ_CLOSE));
  EXPECT_EQ(marker(), -1);
  with_modem.Unload();
}

}  // namespace
}  // namespace portvane::modem
