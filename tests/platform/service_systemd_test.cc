// The systemd backend: the unit files it writes and the commands it runs,
// with a command runner that plays systemctl.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/internal/service_internal.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "tests/support/test_env.h"

namespace portvane::svc {
namespace {

using Argv = std::vector<std::string>;

// Records every command; "show" answers with the next queued property text
// (the last one repeats), "start" with start_rc.
struct FakeSystemctl {
  // Holds each argv in the order it was run. The tests clear it between steps so that the exact
  // list comparisons see one operation at a time.
  std::vector<Argv> commands;
  std::deque<std::string> shows;
  // Non-zero plays a start that systemctl reports as failed; the other verbs still return 0.
  int start_rc = 0;

  // The returned runner keeps a pointer to this object, so the fake has to outlive the backend
  // that holds the runner. The tests declare the fake first, which destroys it last.
  internal::CommandRunner Runner() {
    return [this](const Argv& argv, std::string* out) {
      commands.push_back(argv);
      if (argv.size() > 1 && argv[1] == "show") {
        // With nothing queued the unit reads as cleanly stopped, so a query gets text it can
        // parse.
        std::string text = shows.empty() ? "ActiveState=inactive\nResult=success\n" : shows.front();
        // The last text stays in the queue, so a polling backend may ask any number of times. With
        // two texts queued, the first query sees the first and every later query the second.
        if (shows.size() > 1) shows.pop_front();
        if (out) *out = text;
        return 0;
      }
      if (argv.size() > 1 && argv[1] == "start") return start_rc;
      return 0;
    };
  }
  // Joins each argv with single spaces for comparison. Argument boundaries are lost: {"a b"} and
  // {"a", "b"} give the same string.
  std::vector<std::string> Verbs() const {
    std::vector<std::string> v;
    for (const auto& a : commands) {
      std::string s;
      for (const auto& w : a) s += (s.empty() ? "" : " ") + w;
      v.push_back(s);
    }
    return v;
  }
};

// Passed as one argument and compared as a whole, so both the set of properties and their order
// have to match what the backend asks for.
const char kShow[] =
    "--property=LoadState,ActiveState,SubState,MainPID,Result,ExecMainCode,ExecMainStatus";

ServiceConfig Config(uint32_t start_type = SERVICE_DEMAND_START) {
  ServiceConfig c;
  c.start_type = start_type;
  // The quotes, the percent sign and the dollar sign are there on purpose: systemd gives the last
  // two a meaning of their own, and the unit text test checks that they come through as plain
  // text.
  c.image_path = "\"/opt/portvane/bin/vanelink\" --unit \"50%\" $HOME";
  c.display_name = "Orvane Portvane";
  return c;
}

TEST(ServiceSystemd, UnitNames) {
  EXPECT_EQ(internal::SystemdUnitName("Vanelink"), "portvane-vanelink.service");
  EXPECT_EQ(internal::SystemdUnitName("VaneweaveAux"), "portvane-vaneweaveaux.service");
  // A byte that cannot stand in the name becomes \x and its hex value: the space is 0x20 and the
  // dollar sign 0x24.
  EXPECT_EQ(internal::SystemdUnitName("a b$"), "portvane-a\\x20b\\x24.service");
}

TEST(ServiceSystemd, UnitTextCarriesTheRegistryValuesQuoted) {
  // The timeout is given in milliseconds and written in seconds: 30000 becomes TimeoutStartSec=30.
  auto text = internal::SystemdUnitText("Vanelink", Config(), 30000);
  ASSERT_TRUE(text.has_value());
  // The newlines on both sides make this match a whole line, so a key that merely ends in the same
  // word does not pass.
  EXPECT_NE(text->find("\nDescription=Orvane Portvane\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nType=notify\n"), std::string::npos);
  // The image path is split into arguments and each is quoted again. Percent and dollar signs are
  // doubled because systemd expands them: 50% is written 50%% and $HOME is written $$HOME, and the
  // daemon gets the original text.
  EXPECT_NE(
      text->find("\nExecStart=\"/opt/portvane/bin/vanelink\" \"--unit\" \"50%%\" \"$$HOME\"\n"),
      std::string::npos)
      << *text;
  // The environment keeps the name's own case, while the unit and log file names use lower case.
  EXPECT_NE(text->find("\"PORTVANE_SERVICE=Vanelink\""), std::string::npos);
  EXPECT_NE(text->find("\"PORTVANE_ROOT=" + testing::TestDir() + "/root\""), std::string::npos);
  EXPECT_NE(text->find("\nStandardOutput=append:" + paths::LogDir() + "/vanelink.log\n"),
            std::string::npos);
  EXPECT_NE(text->find("\nTimeoutStartSec=30\n"), std::string::npos);
  // The stop has no limit because a daemon may wait for open ports to close; with a finite limit
  // systemd would kill it while it waits.
  EXPECT_NE(text->find("\nTimeoutStopSec=infinity\n"), std::string::npos);

  // Nothing in the registry values can add a line to the unit.
  ServiceConfig bad = Config();
  // Written out unchecked, the text after the newline would become a directive of its own.
  bad.display_name = "x\nExecStartPre=/bin/sh";
  EXPECT_FALSE(internal::SystemdUnitText("Vanelink", bad, 30000).has_value());
  bad = Config();
  bad.image_path = "/bin/a\r\nUser=root";
  EXPECT_FALSE(internal::SystemdUnitText("Vanelink", bad, 30000).has_value());
  // The display name is valid again here, so the relative program path alone causes the refusal.
  bad.image_path = "relative/path";
  EXPECT_FALSE(internal::SystemdUnitText("Vanelink", bad, 30000).has_value());
}

// One unit goes through its whole life, and the steps depend on each other: the unit written by
// Install is what the later starts are compared with.
TEST(ServiceSystemd, CreateStartStopDelete) {
  std::string units = testing::MakeTempDir("units");
  FakeSystemctl fake;
  auto backend = internal::MakeSystemdBackend(units, fake.Runner());
  std::string unit = "portvane-vanedial.service";

  ASSERT_EQ(backend->Install("Vanedial", Config(SERVICE_AUTO_START)), ERROR_SUCCESS);
  // The list is compared in order. The reload comes first so that systemd knows the new unit file
  // when it is told to enable it.
  EXPECT_EQ(fake.Verbs(), (std::vector<std::string>{"systemctl daemon-reload",
                                                    "systemctl enable --quiet " + unit}));
  struct stat sb;
  ASSERT_EQ(stat((units + "/" + unit).c_str(), &sb), 0);

  // A start with unchanged values runs only the start and the query.
  fake.commands.clear();
  fake.shows = {"ActiveState=active\nSubState=running\nMainPID=4242\nResult=success\n"};
  ServiceStatus st;
  // The configuration equals the installed one, so neither a rewrite nor a daemon-reload is
  // expected.
  ASSERT_EQ(backend->Start("Vanedial", Config(SERVICE_AUTO_START), 30000, &st), ERROR_SUCCESS);
  EXPECT_EQ(fake.Verbs(),
            (std::vector<std::string>{"systemctl start " + unit,
                                      std::string("systemctl show ") + kShow + " " + unit}));
  EXPECT_EQ(st.state, SERVICE_RUNNING);
  EXPECT_EQ(st.pid, 4242);

  // Stop asks without blocking and polls until the unit leaves running.
  fake.commands.clear();
  // The first query still finds the unit active, the next finds it deactivating. Stop succeeds at
  // that point with a pending state and does not wait for inactive.
  fake.shows = {"ActiveState=active\nMainPID=4242\n", "ActiveState=deactivating\nMainPID=4242\n"};
  ASSERT_EQ(backend->Stop("Vanedial", 5000, &st), ERROR_SUCCESS);
  EXPECT_EQ(st.state, SERVICE_STOP_PENDING);
  // The stop itself and at least two queries. The exact number of polls is left open.
  ASSERT_GE(fake.commands.size(), 3u);
  EXPECT_EQ(fake.Verbs()[0], "systemctl stop --no-block " + unit);

  // A changed start type rewrites the unit and changes its enablement
  // before the start.
  fake.commands.clear();
  fake.shows = {"ActiveState=active\nMainPID=4243\n"};
  // Going from automatic to demand start turns the enablement off, hence disable here where
  // Install ran enable.
  ASSERT_EQ(backend->Start("Vanedial", Config(SERVICE_DEMAND_START), 30000, &st), ERROR_SUCCESS);
  EXPECT_EQ(fake.Verbs(),
            (std::vector<std::string>{
                "systemctl daemon-reload", "systemctl disable --quiet " + unit,
                "systemctl start " + unit, std::string("systemctl show ") + kShow + " " + unit}));

  fake.commands.clear();
  ASSERT_EQ(backend->Uninstall("Vanedial"), ERROR_SUCCESS);
  // The reload comes last, so that systemd drops the unit that was taken away.
  EXPECT_EQ(fake.Verbs(), (std::vector<std::string>{"systemctl disable --quiet " + unit,
                                                    "systemctl daemon-reload"}));
  EXPECT_NE(stat((units + "/" + unit).c_str(), &sb), 0);
}

TEST(ServiceSystemd, StatesAndFailedStarts) {
  // Each row pairs the property text with the expected status. Only an exit-code result carries
  // the daemon's own status: ExecMainStatus=3 gives ERROR_SERVICE_SPECIFIC_ERROR with 3, while
  // timeout and signal have their own codes and leave the specific code 0. A unit that systemd
  // does not know reads as stopped, not as an error.
  struct Case {
    const char* show;
    uint32_t state;
    Win32Error code;
    uint32_t specific;
  } cases[] = {
      {"ActiveState=active\n", SERVICE_RUNNING, ERROR_SUCCESS, 0},
      {"ActiveState=reloading\n", SERVICE_RUNNING, ERROR_SUCCESS, 0},
      {"ActiveState=activating\n", SERVICE_START_PENDING, ERROR_SUCCESS, 0},
      {"ActiveState=deactivating\n", SERVICE_STOP_PENDING, ERROR_SUCCESS, 0},
      {"ActiveState=inactive\nResult=success\n", SERVICE_STOPPED, ERROR_SUCCESS, 0},
      {"LoadState=not-found\nActiveState=inactive\n", SERVICE_STOPPED, ERROR_SUCCESS, 0},
      {"ActiveState=failed\nResult=exit-code\nExecMainStatus=3\n", SERVICE_STOPPED,
       ERROR_SERVICE_SPECIFIC_ERROR, 3},
      {"ActiveState=failed\nResult=timeout\n", SERVICE_STOPPED, ERROR_SERVICE_REQUEST_TIMEOUT, 0},
      {"ActiveState=failed\nResult=signal\n", SERVICE_STOPPED, ERROR_PROCESS_ABORTED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.show);
    FakeSystemctl fake;
    fake.shows = {c.show};
    // A new directory and a new fake for each row keep one row's state out of the next.
    auto backend = internal::MakeSystemdBackend(testing::MakeTempDir("units"), fake.Runner());
    ServiceStatus st;
    ASSERT_EQ(backend->Query("Vanelink", &st), ERROR_SUCCESS);
    EXPECT_EQ(st.state, c.state);
    EXPECT_EQ(st.win32_exit_code, c.code);
    EXPECT_EQ(st.service_specific_exit_code, c.specific);
  }

  // A failed start answers with the unit's result, or with the code the
  // daemon recorded.
  FakeSystemctl fake;
  fake.start_rc = 1;
  fake.shows = {"ActiveState=failed\nResult=exit-code\nExecMainStatus=1\n"};
  auto backend = internal::MakeSystemdBackend(testing::MakeTempDir("units"), fake.Runner());
  ServiceStatus st;
  // The error comes from the queried properties and not from systemctl's own return code.
  EXPECT_EQ(backend->Start("Vanelink", Config(), 30000, &st), ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(st.service_specific_exit_code, 1u);
  {
    // The daemon class learns its service name from this variable, so here the test process itself
    // plays the failing daemon.
    setenv("PORTVANE_SERVICE", "Vanelink", 1);
    ServiceDaemon d;
    d.ReportStartFailure(ERROR_SERIAL_NO_DEVICE);
  }
  ServiceStatus st2;
  ASSERT_EQ(backend->Query("Vanelink", &st2), ERROR_SUCCESS);
  // The queued text still says exit-code with status 1, yet the code recorded by the daemon takes
  // precedence over it.
  EXPECT_EQ(st2.win32_exit_code, ERROR_SERIAL_NO_DEVICE);
}

TEST(ServiceSystemd, ControlLayerOnTopOfTheBackend) {
  // The checks before the backend is asked hold for both backends.
  class OneService : public internal::ServiceDatabase {
   public:
    // Knows a single service, which is disabled. FileKey folds the case of the name before the
    // comparison.
    Win32Error Read(const std::string& name, ServiceConfig* c, bool* marked) override {
      if (internal::FileKey(name) != "vanelink") return ERROR_SERVICE_DOES_NOT_EXIST;
      *c = Config(SERVICE_DISABLED);
      *marked = false;
      return ERROR_SUCCESS;
    }
    // The writing calls report success and store nothing, so a refusal seen below does not come
    // from them.
    Win32Error Create(const std::string&, const ServiceConfig&) override { return ERROR_SUCCESS; }
    Win32Error MarkForDelete(const std::string&) override { return ERROR_SUCCESS; }
    Win32Error Remove(const std::string&) override { return ERROR_SUCCESS; }
  };
  FakeSystemctl fake;
  fake.shows = {"ActiveState=inactive\n"};
  ServiceControl sc(std::make_unique<OneService>(),
                    internal::MakeSystemdBackend(testing::MakeTempDir("units"), fake.Runner()));
  ServiceStatus st;
  EXPECT_EQ(sc.Start("Vanelink", &st), ERROR_SERVICE_DISABLED);
  EXPECT_EQ(sc.Start("Vanedial", &st), ERROR_SERVICE_DOES_NOT_EXIST);
  // This answer rests on the backend's state: the queued text says the unit is inactive.
  EXPECT_EQ(sc.Stop("Vanelink", &st), ERROR_SERVICE_NOT_ACTIVE);
  // Create is refused because Read finds the name; the database's own Create would have succeeded.
  EXPECT_EQ(sc.Create("Vanelink", Config()), ERROR_SERVICE_EXISTS);
  // The refused starts must not have reached systemctl.
  for (const auto& cmd : fake.Verbs()) EXPECT_EQ(cmd.find("systemctl start"), std::string::npos);
}

}  // namespace
}  // namespace portvane::svc
