// A window of another client for the capture tests: one plain colour, managed by the
// window manager. Usage: colour-window X Y WIDTH HEIGHT RRGGBB. Prints "ready X Y W H"
// (its place on the root window) once it is mapped and exposed, then stays until killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s X Y WIDTH HEIGHT RRGGBB\n", argv[0]);
        return 2;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 2;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_window_t window = xcb_generate_id(connection);
    const uint32_t values[] = {uint32_t(std::strtoul(argv[5], nullptr, 16)),
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, int16_t(std::atoi(argv[1])),
                      int16_t(std::atoi(argv[2])), uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])),
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    static const char wmClass[] = "colour-window\0ColourWindow";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof(wmClass), wmClass);
    // A user-specified position and size, which the window manager keeps.
    const uint32_t sizeHints[18] = {1u << 0 | 1u << 1, 0, 0, 0, 0};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, sizeHints);
    xcb_map_window(connection, window);
    xcb_flush(connection);

    bool announced = false;
    while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
        const bool exposed = (event->response_type & 0x7F) == XCB_EXPOSE;
        std::free(event);
        if (exposed && !announced) {
            announced = true;
            auto* place = xcb_translate_coordinates_reply(
                connection, xcb_translate_coordinates(connection, window, screen->root, 0, 0), nullptr);
            std::printf("ready %d %d %s %s\n", place ? place->dst_x : 0, place ? place->dst_y : 0, argv[3],
                        argv[4]);
            std::fflush(stdout);
            std::free(place);
        }
    }
    xcb_disconnect(connection);
    return 0;
}
