#pragma once

// The Google sign-in client, as far as URL opening needs it. Threading: main thread.

#include <QUrl>

namespace mirelo {

class GoogleSignInClient {
public:
    virtual ~GoogleSignInClient() = default;
    // Whether `url` was this client's redirect (and has been handled).
    virtual bool handleURL(const QUrl& url) = 0;
};

} // namespace mirelo
