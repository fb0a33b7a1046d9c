#include "apps/common/system_name.h"

namespace portvane::apps {

SystemNameResult ReadSystemName(const SystemNameInput&) { return SystemNameResult{}; }

bool SystemNameFromReply(const QByteArray&, QString*) { return false; }

}  // namespace portvane::apps
