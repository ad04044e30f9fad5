/*
 * Asks that a window be left out of taskbars and pagers through the EWMH _NET_WM_STATE skip atoms,
 * over Qt's own xcb connection. It interns the atoms and reads the window's map state, then picks
 * a path. An unmapped window gets the atoms merged into its own property, which the window manager
 * reads when the window is mapped. A mapped one has an add request sent to the root for the window
 * manager to apply. Off X11 it logs once and does nothing.
 */
#include "Platform/Linux/X11WindowTaskbarExclusion.h"

#include "Support/Log.h"

#include <QGuiApplication>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>
#include <xcb/xcb.h>

namespace mirelo {

namespace {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// Each call waits for a round trip. With only_if_exists 0 the server creates a missing atom. A
// failed reply gives XCB_ATOM_NONE.
xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name) {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

void X11WindowTaskbarExclusion::excludeFromTaskbar(quintptr window) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr) {
        if (!m_hasLoggedFailure) {
            m_hasLoggedFailure = true;
            logLine(QStringLiteral("⚠️ Panel: not on X11; the panel may show in the taskbar"));
        }
        return;
    }
    xcb_connection_t* connection = x11->connection();
    const auto xWindow = static_cast<xcb_window_t>(window);
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    const std::array<xcb_atom_t, 2> skips{internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                          internAtom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    const Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, xWindow), nullptr));
    // A window whose attributes cannot be read, one already destroyed for instance, gets nothing
    // sent.
    if (!attributes) {
        return;
    }
    // Only an unmapped window's property is read by the window manager, at mapping. For a mapped
    // one the property would be ignored, so the window manager is asked instead.
    if (attributes->map_state == XCB_MAP_STATE_UNMAPPED) {
        const Reply<xcb_get_property_reply_t> current(xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, xWindow, state, XCB_ATOM_ATOM, 0, 64), nullptr));
        std::vector<xcb_atom_t> atoms;
        if (current && current->format == 32) {
            const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
            // The value length counts 32-bit items, so it is already the atom count. States
            // already present are kept, and a skip atom is appended only when missing, so a second
            // call adds no duplicates.
            atoms.assign(values, values + xcb_get_property_value_length(current.get()) / 4);
        }
        for (const xcb_atom_t skip : skips) {
            if (std::find(atoms.begin(), atoms.end(), skip) == atoms.end()) {
                atoms.push_back(skip);
            }
        }
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xWindow, state, XCB_ATOM_ATOM, 32,
                            uint32_t(atoms.size()), atoms.data());
    } else {
        // _NET_WM_STATE_ADD for both, from a normal application.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = xWindow;
        message.type = state;
        // 1 in data32[0] is _NET_WM_STATE_ADD. The 1 in data32[3] marks the sender as a normal
        // application.
        message.data.data32[0] = 1;
        message.data.data32[1] = skips[0];
        message.data.data32[2] = skips[1];
        message.data.data32[3] = 1;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        // Sent to the root with both substructure masks so the window manager, which selects
        // redirect on the root, receives it.
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    }
    xcb_flush(connection);
}

} // namespace mirelo
