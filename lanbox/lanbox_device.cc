/*
 * Passes each device call straight to one Session, which the constructor builds from the moved
 * environment. Only Open hands on the port context. Nothing is checked or locked here, so call
 * order and threading are Session's to settle.
 */
#include "lanbox/lanbox_device.h"

#include "lanbox/session_worker.h"

namespace portvane::lanbox {

LanboxDevice::LanboxDevice(LanboxEnv env) : session_(std::make_unique<Session>(std::move(env))) {}

// Defined here because deleting the Session needs its full type, which session_worker.h brings in;
// lanbox_device.h only forward-declares it.
LanboxDevice::~LanboxDevice() = default;

NTSTATUS LanboxDevice::Open(serial::PortContext& port, serial::Request& create) {
  return session_->Open(port, create);
}

void LanboxDevice::Close(serial::PortContext&) { session_->Close(); }

void LanboxDevice::Wake(serial::PortContext&) { session_->Wake(); }

serial::ControlDecision LanboxDevice::OnControl(serial::PortContext&, serial::Request& request) {
  return session_->OnControl(request);
}

void LanboxDevice::PurgeReceive(serial::PortContext&) { session_->PurgeReceive(); }

NTSTATUS LanboxDevice::AdmitWrite(serial::PortContext&, serial::Request& request) {
  return session_->AdmitWrite(request);
}

void LanboxDevice::OnBrakeTimer(serial::PortContext&) { session_->OnBrakeTimer(); }

int LanboxDevice::reconnect_state() const { return session_->reconnect_state(); }
bool LanboxDevice::links_healthy() const { return session_->links_healthy(); }
RegisterImage LanboxDevice::command_image() const { return session_->command_image(); }

}  // namespace portvane::lanbox
