/*
 * Looks up a help text by its id and stores it on the control.
 */
#include "apps/portdesk/sheet_page.h"

#include "apps/common/strings.h"

namespace portvane::portdesk {

void SetHelp(QWidget* control, int id) { control->setWhatsThis(apps::HelpText(id)); }

}  // namespace portvane::portdesk
