#pragma once

// The system voice, recording each line it was asked to speak. Main thread.

#include "Platform/SpeechSynthesizer.h"

#include <QStringList>

namespace mirelo::fakes {

class FakeSpeechSynthesizer final : public SpeechSynthesizer {
public:
    void speak(const QString& text) override { spokenLines.append(text); }
    QStringList spokenLines;
};

} // namespace mirelo::fakes
