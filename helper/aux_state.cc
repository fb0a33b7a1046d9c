/*
 * Keeps the helper's status as three separate values below one registry key and reads them back;
 * nothing here locks the three together, so a reader relies on the order in which they are
 * written.
 */
#include "helper/aux_state.h"

#include "platform/registry.h"

namespace portvane::helper {

void WriteAuxStatus(const AuxStatus& s) {
  reg::Key key;
  if (reg::Key::LocalMachine().Create(kStateKey, &key) != ERROR_SUCCESS) return;
  // The waiting text before the state that shows it.
  (void)key.SetString(kOpenPortsValue, s.open_ports);
  if (s.busy == kAuxFailed) {
    (void)key.SetDword(kMoreInfoValue, s.more_info);
    (void)key.SetDword(kBusyValue, s.busy);
  } else {
    (void)key.SetDword(kBusyValue, s.busy);
    (void)key.SetDword(kMoreInfoValue, s.more_info);
  }
}

Win32Error ReadAuxStatus(AuxStatus* s) {
  *s = {};
  reg::Key key;
  // Opened, not created: asking for the state must not make the key.
  if (Win32Error e = reg::Key::LocalMachine().Open(kStateKey, &key, reg::KEY_READ); e != ERROR_SUCCESS)
    return e;
  (void)key.QueryDword(kBusyValue, &s->busy);
  (void)key.QueryDword(kMoreInfoValue, &s->more_info);
  (void)key.QueryString(kOpenPortsValue, &s->open_ports);
  return ERROR_SUCCESS;
}

}  // namespace portvane::helper
