#pragma once

// Follows whether a compositing manager runs. Without one, the transparent pixels of a
// translucent window show black, so such a window draws itself opaque then. Threading: main
// thread; the handler runs there and never after the monitor's destruction.

#include <functional>

namespace mirelo {

class CompositingMonitor {
public:
    virtual ~CompositingMonitor() = default;

    virtual bool isCompositingManagerRunning() const = 0;
    // `handler` runs each time a compositing manager starts or stops, with whether one runs
    // now. Replaces any earlier handler.
    virtual void setChangeHandler(std::function<void(bool running)> handler) = 0;
};

} // namespace mirelo
