// Persistence of a modem port's settings in its registry subkey: the two
// stored profiles, the power-on profile, the format version, the write
// count, the phonebook, the custom ATI replies and the one-time command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "modem/modem_state.h"
#include "platform/eventlog.h"

namespace portvane::modem {

// The four factory profiles; n above 3 gives profile 0.
Registers FactoryProfile(unsigned n);

class ModemStore {
 public:
  // Items of one write.
  enum Item : unsigned {
    kVersion = 1,        // CfgVersion and CfgRevision
    kActiveProfile = 2,  // ActiveProfile
    kProfile0 = 4,
    kProfile1 = 8,
    kPhone = 16,  // Phone<n>
  };

  // port_key: the port's subkey below HKLM, for example
  // "SYSTEM\CurrentControlSet\Services\Vanedial\Parameters\Port3";
  // dos_name: for event-log entries; log may be null.
  ModemStore(std::string port_key, std::string dos_name, const eventlog::EventLog* log);

  // Fills the registers and both stored profiles at port creation; resets a
  // missing or unknown format to the factory profiles and writes them.
  void LoadAtCreation(ModemState& m);

  // Writes the given items. Every call first counts the write in
  // m.flash_cycles and writes `FlashCycles`. Returns false (and logs) when
  // any value could not be written; the change stays in memory.
  bool Write(ModemState& m, unsigned items, unsigned phone_index = 0,
             std::string_view phone = {});

  // Phonebook entry n (0..3), read from the registry now; empty when absent.
  std::string ReadPhone(unsigned n) const;

  // The custom reply for ATIn when its bit in `CustomReplyMap` is set and
  // the text can be read.
  std::optional<std::string> CustomReply(unsigned n) const;

  // Takes `ExecuteOnce`: returns the line (cut to 79 characters) when the
  // value existed and could be deleted; an undeletable value is logged and
  // not returned, so that it cannot run at every start.
  std::optional<std::string> TakeOneTimeCommand();

 private:
  void Log(uint32_t id, uint32_t unique) const;

  std::string port_key_;
  std::string dos_name_;
  const eventlog::EventLog* log_;
};

}  // namespace portvane::modem
