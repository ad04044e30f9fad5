#pragma once

// Whether a compositing manager runs. Without one, every transparent pixel of a translucent
// window shows black, so the overlay must stay hidden. Threading: main thread.

namespace mirelo {

class CompositingCheck {
public:
    virtual ~CompositingCheck() = default;

    virtual bool isCompositingManagerRunning() = 0;
};

} // namespace mirelo
