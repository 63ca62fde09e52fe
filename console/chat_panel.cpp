// The chat section at the end of the right column; the nickname row, the history and the
// message row go inside it.
#include <QGroupBox>

#include "console/strings.h"
#include "console/velmora_nuvessa.h"

namespace vn {

void VelmoraNuvessa::_build_chat_panel(QWidget* parent, QMargins P) {
    _chat_section = _section(parent, t("sec_chat"), P);
}

}  // namespace vn
