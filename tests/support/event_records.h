// The entries of the test process's event log (root/log/System.evt), oldest
// first; none when nothing has been logged yet.
#pragma once

#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/paths.h"

namespace portvane::test_support {

inline std::vector<eventlog::Record> EventRecords() {
  std::vector<eventlog::Record> records;
  std::vector<eventlog::Damage> damaged;
  std::string error;
  eventlog::LogFileReader reader(paths::EventLogFile());
  reader.Poll(&records, &damaged, &error);
  return records;
}

}  // namespace portvane::test_support
