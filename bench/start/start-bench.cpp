// Whole-process benchmark of the cold start, signed in with the keyring present: starts the
// program (PROGRAM, the tests' program-on-fakes: main()'s run against loopback fakes) and a
// minimal Qt tray program (REFERENCE) in turns, RUNS times each, and reports for each
//   - the time from its start to its tray icon: the moment the tray takes the icon's window in
//     (the ReparentNotify of a window of that process, seen on the root);
//   - its resident memory once it has settled, the program's with the overlay shown, and for
//     the program the parts of it (from /proc/PID/smaps) in its last run;
// and for the program the time from a click on its tray icon (XTest) to its panel's window
// being mapped.
// The user is signed in once before the runs (SignedInProgram), so each start finds the
// refresh token in the keyring.
//
// usage: start-bench PROGRAM REFERENCE RESOURCES [RUNS [SETTLE_SECONDS]]

#include "BenchReport.h"
#include "ChildProcess.h"
#include "SignedInProgram.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

using namespace mirelo;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Uses the steady clock, so a change to the wall clock during a run cannot shift any measured
// interval.
double millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Holds the benchmark's own X connection. pidAtom must be set from atom() before pidOf() is
// called.
struct X {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t pidAtom = 0;

    // A blocking round trip. With only_if_exists set to 0 the server creates the atom if it does
    // not exist yet. A failed reply gives 0.
    xcb_atom_t atom(const char* name) const {
        auto* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply != nullptr ? reply->atom : 0;
        std::free(reply);
        return value;
    }

    // Reads one 32-bit CARDINAL item of the pid property. A window without the property, or with a
    // value that is not exactly 4 bytes, gives 0, so window manager frames never match a real pid.
    pid_t pidOf(xcb_window_t window) const {
        auto* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = 0;
        if (reply != nullptr && xcb_get_property_value_length(reply) == 4) {
            pid = pid_t(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
        }
        std::free(reply);
        return pid;
    }

    // The next event before `deadline`, or null.
    xcb_generic_event_t* nextEvent(SteadyClock::time_point deadline) const {
        // Events already read into xcb's queue are returned first. Waiting on the socket alone
        // would miss them and could sleep until the deadline.
        while (true) {
            if (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
                return event;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            // left is truncated to whole milliseconds, so less than 1 ms remaining counts as
            // expired.
            if (left.count() <= 0) {
                return nullptr;
            }
            // poll waits at most 50 ms, and its result is ignored; the loop checks the queue again
            // either way. With 120 ms left the waits are 50, 50 and 20 ms.
            pollfd descriptor{xcb_get_file_descriptor(connection), POLLIN, 0};
            poll(&descriptor, 1, int(std::min<long>(left.count(), 50)));
        }
    }

    // Centre of `window` in root coordinates.
    std::pair<int, int> centreOf(xcb_window_t window) const {
        // Geometry gives the size and translate gives the origin in root coordinates. A 22x22
        // window at root (100, 0) has its centre at (111, 11). If either reply fails the result is
        // (0, 0).
        auto* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
        auto* translated = xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr);
        std::pair<int, int> centre{0, 0};
        if (geometry != nullptr && translated != nullptr) {
            centre = {translated->dst_x + geometry->width / 2, translated->dst_y + geometry->height / 2};
        }
        std::free(geometry);
        std::free(translated);
        return centre;
    }

    // Moves to absolute root coordinates, then presses and releases button 1 there. The single
    // flush sends all three requests together.
    void click(int x, int y) const {
        xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(x), int16_t(y),
                            0);
        xcb_test_fake_input(connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(connection);
    }
};

// The tray takes a window of `pid` in: that window, or 0 after `seconds`.
xcb_window_t waitForTrayIcon(const X& x, pid_t pid, double seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (xcb_generic_event_t* event = x.nextEvent(deadline)) {
        xcb_window_t window = 0;
        // Masking with 0x7f drops the bit that marks events sent by other clients, so those are
        // matched as well.
        if ((event->response_type & 0x7f) == XCB_REPARENT_NOTIFY) {
            const auto* reparent = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
            // A reparent back onto the root is ignored. The first window of the pid moved under
            // any other parent counts, and that includes a window manager's frame.
            if (reparent->parent != x.root) {
                window = reparent->window;
            }
        }
        // The window id is copied out before the event is freed. pidOf then costs one round trip
        // for each candidate.
        std::free(event);
        if (window != 0 && x.pidOf(window) == pid) {
            return window;
        }
    }
    return 0;
}

// Whether `window` belongs to `pid`, or is a window manager's frame around one that does
// (frames carry no pid; the client window sits a few levels down).
bool isOrFramesWindowOf(const X& x, xcb_window_t window, pid_t pid, int depth) {
    // A depth of 3 checks the window and three levels below it. The !found condition in the loop
    // stops the walk at the first match.
    if (x.pidOf(window) == pid) {
        return true;
    }
    if (depth == 0) {
        return false;
    }
    bool found = false;
    // A null reply, as for a window already destroyed, leaves found false.
    auto* tree = xcb_query_tree_reply(x.connection, xcb_query_tree(x.connection, window), nullptr);
    if (tree != nullptr) {
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            found = isOrFramesWindowOf(x, children[i], pid, depth - 1);
        }
    }
    std::free(tree);
    return found;
}

// A window of `pid` (or its frame) mapped on the root: milliseconds from `since`, or -1.
double waitForMappedWindow(const X& x, pid_t pid, SteadyClock::time_point since, double seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(long(seconds * 1000));
    while (xcb_generic_event_t* event = x.nextEvent(deadline)) {
        bool mapped = false;
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            mapped = true;
        }
        // The time is taken before the tree walk, so its round trips do not add to the measured
        // delay.
        const double at = millisecondsSince(since);
        xcb_window_t window = mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
        std::free(event);
        if (mapped) {
            if (isOrFramesWindowOf(x, window, pid, 3)) {
                return at;
            }
        }
    }
    return -1;
}

// Resident kilobytes of `pid` by kind of mapping, from /proc/PID/smaps.
std::map<std::string, long> residentByKind(pid_t pid) {
    // In smaps a header line for each mapping is followed by that mapping's field lines. kind
    // holds the current mapping's category, and each Rss line adds to it.
    std::map<std::string, long> kinds;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::string kind;
    while (std::getline(smaps, line)) {
        if (line.empty()) {
            continue;
        }
        // A header starts with a hex digit and has its first space before any colon. Field names
        // such as "AnonHugePages:" also start with a hex letter, but their colon comes first, so
        // they are not taken as headers.
        const bool header = std::isxdigit(static_cast<unsigned char>(line[0])) &&
                            line.find('-') != std::string::npos && line.find(':') > line.find(' ');
        if (header) {
            std::istringstream fields(line);
            std::string range, permissions, offset, device, inode, path;
            // Five fields are read, and the rest of the line is the path, which may contain
            // spaces. If the path is empty, erase clears nothing.
            fields >> range >> permissions >> offset >> device >> inode;
            std::getline(fields, path);
            path.erase(0, path.find_first_not_of(' '));
            // The order of the checks matters. libicudata is tested before the generic ".so" test,
            // and "[heap]" before the generic "[" test, so each gets its own kind.
            if (path.empty()) {
                kind = "anonymous (malloc arenas, thread stacks, Qt's pools)";
            } else if (path == "[heap]") {
                kind = "heap (brk)";
            } else if (path.rfind("/SYSV", 0) == 0) {
                kind = "System V shared memory (capture segment)";
            } else if (path.rfind("/memfd:", 0) == 0 || path.rfind("/dev/shm", 0) == 0) {
                kind = "shared memory files (memfd, /dev/shm)";
            } else if (path.find("libicudata") != std::string::npos) {
                kind = "libraries, ICU's data tables (libicudata)";
            } else if (path.find(".so") != std::string::npos) {
                // The libraries are split by their permission letters: x means code, w means
                // writable data, and anything else is read-only data.
                kind = permissions.find('x') != std::string::npos   ? "libraries, code"
                       : permissions.find('w') != std::string::npos ? "libraries, writable data"
                                                                    : "libraries, read-only data";
            } else if (path[0] == '[') {
                kind = "stack and kernel pages";
            } else if (path.find("fonts") != std::string::npos || path.find(".ttf") != std::string::npos ||
                       path.find(".otf") != std::string::npos) {
                kind = "font files";
            } else if (path.find("pocketsphinx") != std::string::npos ||
                       path.find("espeak") != std::string::npos) {
                kind = "speech model files";
            } else {
                // Each distinct file name becomes its own entry.
                kind = "other files (" + path.substr(path.find_last_of('/') + 1) + ")";
            }
        } else if (line.rfind("Rss:", 0) == 0) {
            // Rss values are in kilobytes.
            kinds[kind] += std::strtol(line.c_str() + 4, nullptr, 10);
        }
    }
    return kinds;
}

long residentKilobytes(pid_t pid) {
    long total = 0;
    for (const auto& [kind, kilobytes] : residentByKind(pid)) {
        total += kilobytes;
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PROGRAM REFERENCE RESOURCES [RUNS [SETTLE_SECONDS]]\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    const QString program = QString::fromLocal8Bit(argv[1]);
    const QString reference = QString::fromLocal8Bit(argv[2]);
    // runs defaults to 7 and is at least 1. settle defaults to 3 seconds.
    const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 7;
    const double settle = argc > 5 ? std::atof(argv[5]) : 3;

    bench::SignedInProgram signedIn(QString::fromLocal8Bit(argv[3]));
    // Signing in happens once, before any timed start, so no run includes the sign-in.
    if (!signedIn.signIn()) {
        return 1;
    }

    X x;
    x.connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x.connection)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 2;
    }
    x.root = xcb_setup_roots_iterator(xcb_get_setup(x.connection)).data->root;
    x.pidAtom = x.atom("_NET_WM_PID");
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // SubstructureNotify on the root reports a ReparentNotify when a window leaves the root, as a
    // tray icon does. It also reports a MapNotify for top-level windows, which are often frames;
    // that is why the map check walks down into children.
    xcb_change_window_attributes(x.connection, x.root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x.connection);

    const QStringList programCommand = signedIn.command(program);
    bench::Samples programIcon, referenceIcon, programResident, referenceResident, panel;
    std::map<std::string, long> lastBreakdown;
    const std::string loadBefore = bench::loadAverage();
    for (int run = 0; run < runs; ++run) {
        // Which goes first alternates, so that neither always follows the other.
        for (int turn = 0; turn < 2; ++turn) {
            // The order alternates between runs. In run 0 the program starts first, in run 1 the
            // reference starts first, and so on.
            const bool isProgram = (turn + run) % 2 == 0;
            const auto started = SteadyClock::now();
            bench::ChildProcess running =
                bench::ChildProcess::start(isProgram ? programCommand : QStringList{reference});
            const xcb_window_t icon = waitForTrayIcon(x, running.pid, 30);
            // This time includes the pidOf round trips made while waiting for the icon.
            const double toIcon = millisecondsSince(started);
            if (icon == 0) {
                std::fprintf(stderr, "%s: no tray icon within 30 s\n", isProgram ? "program" : "reference");
                running.stop();
                return 1;
            }
            (isProgram ? programIcon : referenceIcon).add(toIcon);
            // Waiting for this line means the program's memory is measured with the overlay shown.
            if (isProgram && !running.waitForLine("driver: ready", 30)) {
                std::fprintf(stderr, "the program did not show its overlay:\n%s\n", running.seen.c_str());
                running.stop();
                return 1;
            }
            // settle is given in seconds, so 3 gives a sleep of 3000 ms before memory is read.
            std::this_thread::sleep_for(std::chrono::milliseconds(long(settle * 1000)));
            (isProgram ? programResident : referenceResident)
                .add(double(residentKilobytes(running.pid)) / 1024);
            if (isProgram) {
                lastBreakdown = residentByKind(running.pid);
                const auto [cx, cy] = x.centreOf(icon);
                // Queued events are drained so that a MapNotify left over from start-up is not
                // credited to the click.
                while (xcb_generic_event_t* event = xcb_poll_for_event(x.connection)) {
                    std::free(event);
                }
                const auto clicked = SteadyClock::now();
                x.click(cx, cy);
                // A missing panel is only reported and the run goes on, so panel may hold fewer
                // samples than runs.
                const double shown = waitForMappedWindow(x, running.pid, clicked, 10);
                if (shown < 0) {
                    std::fprintf(stderr, "no panel within 10 s of the click\n");
                } else {
                    panel.add(shown);
                }
            }
            running.stop();
            // A short pause lets the stopped process's windows go away before the next start.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }

    std::printf("start to tray icon, program (signed in)  %s\n", programIcon.summary("ms", 1).c_str());
    std::printf("start to tray icon, minimal Qt tray      %s\n", referenceIcon.summary("ms", 1).c_str());
    // This is the median for the program divided by the median for the reference. For example, 420
    // ms against 300 ms prints 1.40.
    std::printf("  ratio of the medians                   %.2f\n",
                programIcon.median() / referenceIcon.median());
    std::printf("click on the icon to the panel mapped    %s\n", panel.summary("ms", 1).c_str());
    std::printf("resident, program (overlay shown)        %s\n", programResident.summary("MiB", 1).c_str());
    std::printf("resident, minimal Qt tray                %s\n", referenceResident.summary("MiB", 1).c_str());
    std::printf("the program's resident memory by kind (last run):\n");
    for (const auto& [kind, kilobytes] : lastBreakdown) {
        // Kinds under 256 kB (0.25 MiB) are left out of the printout.
        if (kilobytes >= 256) {
            std::printf("  %8.1f MiB  %s\n", double(kilobytes) / 1024, kind.c_str());
        }
    }
    std::printf("%s before, %s after\n", loadBefore.c_str(), bench::loadAverage().c_str());

    xcb_disconnect(x.connection);
    return 0;
}
