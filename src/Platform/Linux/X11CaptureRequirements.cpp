#include "Platform/Linux/X11CaptureRequirements.h"

#include <cstdlib>
#include <memory>
#include <xcb/composite.h>
#include <xcb/render.h>
#include <xcb/xcb.h>

namespace mirelo {

namespace {
struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename R> using Reply = std::unique_ptr<R, FreeDeleter>;
} // namespace

std::optional<QString> missingCaptureExtension(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(connection, &xcb_composite_id);
    const xcb_query_extension_reply_t* render = xcb_get_extension_data(connection, &xcb_render_id);
    if (composite == nullptr || composite->present == 0 || render == nullptr || render->present == 0) {
        return QStringLiteral("The X server lacks the Composite or RENDER extension");
    }
    const Reply<xcb_composite_query_version_reply_t> compositeVersion(xcb_composite_query_version_reply(
        connection, xcb_composite_query_version(connection, 0, 4), nullptr));
    const Reply<xcb_render_query_version_reply_t> renderVersion(
        xcb_render_query_version_reply(connection, xcb_render_query_version(connection, 0, 11), nullptr));
    if (!compositeVersion || (compositeVersion->major_version == 0 && compositeVersion->minor_version < 2) ||
        !renderVersion) {
        return QStringLiteral("The X server's Composite extension is too old");
    }
    return std::nullopt;
}

} // namespace mirelo
