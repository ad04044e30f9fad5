// Another X client for the input monitor's desktop tests: it shows a window that holds the
// keyboard focus and prints the keys it receives ("press <keycode>"), and it injects input
// through XTest on command, one per line on stdin:
//   key <keycode> <1 down | 0 up>    button <number> <1|0>    pointer <x> <y>
//   focus (the window takes the keyboard again)    group <n> (locks keyboard layout group n)
//   grab / ungrab (the window takes the keyboard grab, as a menu does, and lets it go)
//   sync (only the answer)
// Each command is answered with "ok" once the server has processed it and the window's
// own events up to then have been printed. Prints "ready <x> <y> <width> <height>" first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <xcb/xcb.h>
// xcb/xkb.h names a member `explicit`.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

namespace {

xcb_connection_t* connection;
xcb_window_t window;
xcb_window_t root;

void printEvents(bool queuedOnly) {
    while (xcb_generic_event_t* event =
               queuedOnly ? xcb_poll_for_queued_event(connection) : xcb_poll_for_event(connection)) {
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
            std::printf("press %u\n", reinterpret_cast<xcb_key_press_event_t*>(event)->detail);
        }
        std::free(event);
    }
    std::fflush(stdout);
}

void roundTrip() {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void runCommand(const std::string& line) {
    unsigned a = 0;
    unsigned b = 0;
    int x = 0;
    int y = 0;
    if (std::sscanf(line.c_str(), "key %u %u", &a, &b) == 2) {
        xcb_test_fake_input(connection, b ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<uint8_t>(a),
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    } else if (std::sscanf(line.c_str(), "button %u %u", &a, &b) == 2) {
        xcb_test_fake_input(connection, b ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(a),
                            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    } else if (std::sscanf(line.c_str(), "pointer %d %d", &x, &y) == 2) {
        xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<int16_t>(x),
                            static_cast<int16_t>(y), 0);
    } else if (std::sscanf(line.c_str(), "group %u", &a) == 1) {
        xcb_xkb_use_extension_unchecked(connection, 1, 0);
        xcb_xkb_latch_lock_state(connection, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, static_cast<uint8_t>(a), 0, 0,
                                 0);
    } else if (line == "grab") {
        std::free(xcb_grab_keyboard_reply(connection,
                                          xcb_grab_keyboard(connection, 0, window, XCB_CURRENT_TIME,
                                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                          nullptr));
    } else if (line == "ungrab") {
        xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
    } else if (line == "focus") {
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    } else if (line != "sync") {
        std::printf("unknown command: %s\n", line.c_str());
    }
    roundTrip();
    printEvents(true);
    std::printf("ok\n");
    std::fflush(stdout);
}

} // namespace

int main() {
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 2;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    root = screen->root;
    window = xcb_generate_id(connection);
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS |
                                                        XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                                        XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 200, 200, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const char title[] = "mirelo-input-peer";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof(title) - 1, title);
    xcb_map_window(connection, window);
    xcb_flush(connection);
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
        const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
        std::free(event);
        if (mapped) {
            break;
        }
    }
    xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    roundTrip();
    auto* position = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr);
    std::printf("ready %d %d 400 300\n", position ? position->dst_x : 0, position ? position->dst_y : 0);
    std::free(position);
    std::fflush(stdout);

    std::string pending;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(connection), POLLIN, 0}};
    while (poll(fds, 2, -1) >= 0) {
        if (fds[1].revents != 0) {
            printEvents(false);
            if (xcb_connection_has_error(connection)) {
                return 1;
            }
        }
        if (fds[0].revents != 0) {
            char buffer[256];
            const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(count));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                runCommand(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
    xcb_disconnect(connection);
    return 0;
}
