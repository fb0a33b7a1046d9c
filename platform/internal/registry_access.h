// The machine store's rights at its creation (see RepairMachineAccess).
#pragma once

namespace portvane::reg::internal {

// Creates the machine store's two tree roots when they are missing, owned
// by root and the group portvane with mode 0750, so that a new store never
// starts readable by others.
void PrepareMachineStore();

}  // namespace portvane::reg::internal
