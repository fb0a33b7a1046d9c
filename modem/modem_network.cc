/*
 * Reads the driver-wide settings from the registry and keeps the locked list of listening links.
 * The TLS file names are fetched once, at construction, but the key log path on each call. The
 * list holds plain pointers it does not own, so a link must be removed before it is destroyed.
 */
#include "modem/modem_network.h"

#include <algorithm>

#include "net/dns_registry.h"
#include "platform/registry.h"
#include "serial/driver_host.h"

namespace portvane::modem {
namespace {

// A missing key, a missing value and an empty value all give an empty string.
std::string ParameterText(const char* name) {
  reg::Key k;
  if (reg::Key::LocalMachine().Open(serial::ParametersPath(serial::ModemDriver()), &k) !=
      ERROR_SUCCESS)
    return {};
  std::string v;
  if (k.QueryString(name, &v) != ERROR_SUCCESS) return {};
  return v;
}

}  // namespace

// own_config_ and loop_ are declared before dns_ because its constructor uses both.
ModemNetwork::ModemNetwork(const net::DnsConfigSource* dns_config, TimerService* timers)
    : own_config_(dns_config ? nullptr : std::make_unique<net::RegistryDnsConfig>()),
      loop_(timers),
      dns_(loop_, dns_config ? *dns_config : *own_config_) {
  tls_files.certificate_file = ParameterText("TlsCertificateFile");
  tls_files.private_key_file = ParameterText("TlsPrivateKeyFile");
  tls_files.trusted_certificates_file = ParameterText("TlsTrustedCertificatesFile");
}

ModemNetwork::~ModemNetwork() = default;

std::string ModemNetwork::KeyLogPath() const {
  std::string path = ParameterText("SessionSecretLogFile");
  // The limit counts bytes, not characters.
  if (path.size() > 155) path.resize(155);
  return path;
}

net::TcpLink* ModemNetwork::FindListener(uint16_t port, bool tls) {
  std::lock_guard<std::mutex> lk(mu_);
  // The oldest matching entry wins; once it is removed, the next link with that number is found.
  for (const Listener& l : listeners_)
    if (l.port == port && l.tls == tls) return l.link;
  return nullptr;
}

void ModemNetwork::AddListener(uint16_t port, bool tls, net::TcpLink* link) {
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.push_back({port, tls, link});
}

void ModemNetwork::RemoveListener(net::TcpLink* link) {
  std::lock_guard<std::mutex> lk(mu_);
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [link](const Listener& l) { return l.link == link; }),
                   listeners_.end());
}

}  // namespace portvane::modem
