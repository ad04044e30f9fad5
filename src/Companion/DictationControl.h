#pragma once

// What the core needs of the dictation manager (DovanDictationManager implements it):
// its published flags and level, starting a shortcut session, stopping and cancelling.
// Lives on the main thread; every change signal is emitted there.

#include "Support/Task.h"

#include <QObject>
#include <QString>
#include <functional>

namespace mirelo {

// Where a recording was started from. Printed by its case name in log lines.
enum class DovanDictationStartSource { keyboardShortcut };

inline QString caseName(DovanDictationStartSource source) {
    switch (source) {
    case DovanDictationStartSource::keyboardShortcut:
        return QStringLiteral("keyboardShortcut");
    }
    return {};
}

class DictationControl : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecordingFromKeyboardShortcut READ isRecordingFromKeyboardShortcut NOTIFY
                   isRecordingFromKeyboardShortcutChanged)
    Q_PROPERTY(bool isFinalizingTranscript READ isFinalizingTranscript NOTIFY isFinalizingTranscriptChanged)
    Q_PROPERTY(bool isPreparingToRecord READ isPreparingToRecord NOTIFY isPreparingToRecordChanged)
    Q_PROPERTY(double currentAudioPowerLevel READ currentAudioPowerLevel NOTIFY currentAudioPowerLevelChanged)

public:
    using DraftCallback = std::function<void(const QString&)>;

    using QObject::QObject;
    ~DictationControl() override = default;

    virtual bool isRecordingFromKeyboardShortcut() const = 0;
    virtual bool isFinalizingTranscript() const = 0;
    virtual bool isPreparingToRecord() const = 0;
    virtual double currentAudioPowerLevel() const = 0;
    // Preparing, recording or finalizing.
    bool isDictationActive() const {
        return isPreparingToRecord() || isRecordingFromKeyboardShortcut() || isFinalizingTranscript();
    }

    // Never fails. Checks the calling task's cancellation at its fixed points; calls
    // `submitDraftText` at most once, later, with a non-blank final transcript.
    virtual Task<void> startKeyboardShortcutSession(QString draftText, DraftCallback updateDraftText,
                                                    DraftCallback submitDraftText) = 0;
    virtual void stopDictation(DovanDictationStartSource source) = 0;
    // Ends a start, a recording or a finalizing at once; nothing is submitted afterwards.
    virtual void cancelCurrentDictation(bool preserveDraftText) = 0;

signals:
    void isRecordingFromKeyboardShortcutChanged();
    void isFinalizingTranscriptChanged();
    void isPreparingToRecordChanged();
    void currentAudioPowerLevelChanged();
};

} // namespace mirelo
