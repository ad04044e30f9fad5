#pragma once

// SpriteWindows for X11: the window is a child window of the host with the host's visual
// (32-bit, with alpha) and a background pixel of 0, so the X server clears it to transparent
// where it is resized; it takes no input (an empty input shape). Pictures are XRender
// pictures of the standard 32-bit ARGB format, uploaded once; a frame sets the window's clip
// to the region, fills it with transparent and composites each picture over it (through a
// solid mask where the opacity is below 1). Requests go over Qt's own connection, in order
// with the host's, and are flushed at the end of each frame; only create() waits for answers
// (the host's visual, and the first time the server's picture formats). Without the RENDER
// extension, a host without alpha or a server that takes images in the other byte order,
// create() returns nullptr and says why once. Threading: main thread.

#include "Platform/SpriteWindow.h"

#include <cstdint>
#include <optional>

namespace mirelo {

class X11SpriteWindows final : public SpriteWindows {
public:
    std::unique_ptr<SpriteWindow> create(quintptr host) override;

private:
    struct Formats {
        uint32_t argb32 = 0;
        // The format of each 32-bit visual that has one, by visual id.
        std::vector<std::pair<uint32_t, uint32_t>> visuals;
    };
    void logFailureOnce(const QString& reason);

    std::optional<Formats> m_formats;
    bool m_hasLoggedFailure = false;
};

} // namespace mirelo
