// What the tests of portvane-setup share: running a program and reading its
// output, the daemons that setup started (stopped by their pids from the run
// dir's pid files), Weaveport.ini made with the configuration library, and
// registry reads.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/port_entry.h"

namespace portvane::setup_test {

struct RunResult {
  int status = -1;     // exit status, 128 + signal, or -1 when it could not run
  std::string output;  // stdout and stderr together
};

// Runs argv[0] (a full path) with the test's environment plus env
// ("NAME=value"); a program still running after limit_ms is killed.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              int limit_ms = 180000);

// The path of the built portvane-setup.
std::string SetupProgram();
// Runs portvane-setup with the words and the built-in service backend.
RunResult RunSetup(const std::vector<std::string>& words,
                   const std::vector<std::string>& env = {});

// The exit status of an installation that went through: 0, or 3 while this
// build has no helper service to install.
int InstallOk();

// The pid in the run dir's pid file of a service program (vanelink), or 0.
pid_t ServicePid(const std::string& file_key);
bool ProcessAlive(pid_t pid);
// Stops every process named by a pid file in the run dir (SIGTERM, SIGKILL
// after 20 s) and waits for it to end.
void StopServicePrograms();

struct IniPort {
  config::PortType type;
  int com;
};
// Writes Weaveport.ini with these ports (modem ports do not listen) and
// options.
void WriteIni(const std::vector<IniPort>& ports, uint32_t connect_timeout = 2000,
              uint32_t extended_timeout = 2);

// Registry values below HKLM; nullopt when missing.
std::optional<std::string> RegString(const std::string& key, const std::string& name);
std::optional<uint32_t> RegDword(const std::string& key, const std::string& name);
std::optional<std::vector<uint8_t>> RegBinary(const std::string& key, const std::string& name);
bool RegKeyExists(const std::string& key);
// COM numbers of the ports in the registry, by key name ("Vanelink0" -> 5).
std::vector<std::pair<std::string, int>> RegistryPorts();

std::string Hex(const std::vector<uint8_t>& bytes);
// The file's mode bits, owner and group.
struct FileFacts {
  bool exists = false;
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
FileFacts Stat(const std::string& path);

// Every test: the built-in service backend, and every service program
// stopped at the end.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace portvane::setup_test
