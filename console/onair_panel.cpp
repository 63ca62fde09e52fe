// The on-air area at the top of the right column. The studio's cue button and the remote
// end's on-air indicator are built into it by the on-air panel.
#include <QFrame>
#include <QHBoxLayout>

#include "console/velmora_nuvessa.h"

namespace vn {

void VelmoraNuvessa::_build_onair_panel(QFrame* parent) {
    // The faces fill the area's width, one at a time.
    auto* h = new QHBoxLayout(parent);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
}

}  // namespace vn
