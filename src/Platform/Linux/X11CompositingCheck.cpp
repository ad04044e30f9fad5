#include "Platform/Linux/X11CompositingCheck.h"

#include <cstdlib>
#include <string>
#include <xcb/xcb.h>

namespace mirelo {

X11CompositingCheck::X11CompositingCheck(QByteArray displayName)
    : m_displayName(std::move(displayName)) {}

bool X11CompositingCheck::isCompositingManagerRunning() {
    int screenNumber = 0;
    xcb_connection_t* xcb =
        xcb_connect(m_displayName.isEmpty() ? nullptr : m_displayName.constData(), &screenNumber);
    bool owned = false;
    if (!xcb_connection_has_error(xcb)) {
        const std::string name = "_NET_WM_CM_S" + std::to_string(screenNumber);
        auto* atom = xcb_intern_atom_reply(
            xcb, xcb_intern_atom(xcb, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
        if (atom != nullptr) {
            auto* owner =
                xcb_get_selection_owner_reply(xcb, xcb_get_selection_owner(xcb, atom->atom), nullptr);
            owned = owner != nullptr && owner->owner != XCB_NONE;
            std::free(owner);
        }
        std::free(atom);
    }
    xcb_disconnect(xcb);
    return owned;
}

} // namespace mirelo
