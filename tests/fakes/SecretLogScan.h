#pragma once

// Collects every line the program logs while it lives and finds the ones that hold a
// secret, or a piece of one (any kMinimumPieceLength characters of it in a row).

#include "Support/Log.h"
#include "TestSupport/LogCapture.h"

#include <QStringList>

namespace mirelo::testing {

class SecretLogScan {
public:
    static constexpr qsizetype kMinimumPieceLength = 8;

    void addSecrets(const QStringList& secrets) { m_secrets += secrets; }

    // Lines holding a secret or a piece of one, each with the secret it holds.
    QStringList linesWithSecrets() const {
        QStringList found;
        const auto lines = m_log.lines();
        for (const auto& secret : m_secrets) {
            const auto pieceLength = std::min(kMinimumPieceLength, secret.size());
            for (const auto& line : lines) {
                for (qsizetype at = 0; at + pieceLength <= secret.size(); ++at) {
                    if (line.contains(secret.mid(at, pieceLength))) {
                        found << line + QStringLiteral("   <- holds part of a secret");
                        break;
                    }
                }
            }
        }
        return found;
    }
    int lineCount() const { return static_cast<int>(m_log.lines().size()); }

private:
    LogCapture m_log;
    QStringList m_secrets;
};

} // namespace mirelo::testing
