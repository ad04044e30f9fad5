#pragma once

// Plays the system browser in the sign-in tests: follows a page's redirects wherever they
// lead (the program's own client keeps them to one origin), as a browser does.

#include "Support/HttpClient.h"

#include <QNetworkReply>
#include <QTest>
#include <memory>

namespace mirelo::testing {

// The last page's text, or an empty one when a page does not come within 20 s.
inline QString visitAsBrowser(HttpClient& browser, QUrl url) {
    for (int hop = 0; hop < 10; ++hop) {
        std::unique_ptr<QNetworkReply> reply(browser.send(QNetworkRequest(url), "GET"));
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 20000)) {
            return {};
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray location = reply->rawHeader("Location");
        if (status < 300 || status > 399 || location.isEmpty()) {
            return QString::fromUtf8(reply->readAll());
        }
        url = url.resolved(QUrl::fromEncoded(location));
    }
    return {};
}

} // namespace mirelo::testing
