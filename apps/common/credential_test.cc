#include "apps/common/credential_test.h"

#include "apps/common/strings.h"

namespace portvane::apps {

CredentialOutcome RunCredentialTest(const CredentialInput& input) {
  CredentialOutcome o;
  o.message_id = 656;
  o.args << input.address;
  o.icon = BoxIcon::kWarning;
  return o;
}

QString OutcomeCaption(const CredentialOutcome&) { return Tr(258); }
QString OutcomeText(const CredentialOutcome&) { return QString(); }
QString SocketErrorName(int) { return QString(); }
QString SocketErrorText(int) { return QString(); }
QString TesselResultName(int32_t) { return QString(); }
QString TesselErrorText(int32_t) { return QString(); }

}  // namespace portvane::apps
