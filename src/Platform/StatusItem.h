#pragma once

// The program's icon in the desktop's system tray (the status item) and the click on it.
// Lives on the main thread; the click handler is called there and never after the item is
// destroyed.

#include <QIcon>
#include <QRectF>
#include <functional>
#include <optional>

namespace mirelo {

class StatusItem {
public:
    virtual ~StatusItem() = default;

    // Whether a tray host runs that shows the item. Without one the item exists but nobody
    // sees or clicks it; it appears by itself once a host starts.
    virtual bool isAvailable() const = 0;
    // The icon, shown as drawn.
    virtual void setIcon(const QIcon& icon) = 0;
    virtual void setToolTip(const QString& text) = 0;
    // `handler` runs at each primary click on the item.
    virtual void setClickHandler(std::function<void()> handler) = 0;
    // Puts the item into the tray.
    virtual void show() = 0;
    // Where the icon is, in the program's global space (y upward); none when the tray does
    // not say.
    virtual std::optional<QRectF> iconFrame() const = 0;
};

} // namespace mirelo
