// Prints the window that owns an X selection (0 when none), e.g. _NET_WM_CM_S0; used by
// the test scripts to wait for the compositor and the tray.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SELECTION\n", argv[0]);
        return 2;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 2;
    }
    auto* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(argv[1])), argv[1]),
        nullptr);
    auto* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    std::printf("%u\n", owner ? owner->owner : 0u);
    std::free(owner);
    std::free(atom);
    xcb_disconnect(connection);
    return 0;
}
