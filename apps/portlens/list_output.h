// The command-line twin of the list: the same rows and columns as text or
// JSON, for scripts and for machines without a display.
#pragma once

#include <string>
#include <vector>

#include "apps/portlens/port_scan.h"

namespace portvane::portlens {

// The columns aligned under their headers, one line per port.
std::string FormatListText(const std::vector<PortRow>& rows);
// An array of objects, one per port: every column by its header, and the
// number, the node counts and the friendly name.
std::string FormatListJson(const std::vector<PortRow>& rows);

}  // namespace portvane::portlens
