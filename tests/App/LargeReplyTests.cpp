// A faulty or hostile backend's reply of many megabytes, to a typed question, leaves the
// program running with its memory where it was, shows the start of the reply, and the next
// question is answered. The program runs in a process of its own (program-on-fakes: main()'s
// run with loopback fakes for the outside services) on the test desktop, so that its own
// memory is what is measured; the fake streams the reply as the program reads it.

#include "ProgramOnFakes.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace mirelo;
using namespace mirelo::test;
using mirelo::fakes::FakeResponse;
namespace sse = mirelo::fakes::sse;

namespace {

constexpr int kStateBoundMs = 60000;
// What the program may grow by while it takes one huge reply: its reading, the bubble's
// layout and pictures, and what the allocator keeps.
constexpr qint64 kGrowthBoundKB = 40 * 1024;

enum class Shape { manyDeltas, oneLine, refusal };

// A value of /proc/<pid>/status, in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
qint64 statusKB(qint64 pid, const QByteArray& field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':')) {
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

// Starts the peak resident size over from the present one (as root, for a child of ours).
bool resetPeak(qint64 pid) {
    QFile clearRefs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// About `megabytes` of reply, streamed as the program reads it.
FakeResponse hugeReply(Shape shape, qint64 megabytes) {
    const qint64 bytes = megabytes * 1024 * 1024;
    if (shape == Shape::refusal) {
        const QByteArray line = "the proxy is not well today\n";
        return FakeResponse(500).header("Content-Type", "text/plain").sendRepeated(line, bytes / line.size());
    }
    FakeResponse response(200);
    response.header("Content-Type", "text/event-stream");
    response.send(sse::messageStart() + sse::contentBlockStart());
    if (shape == Shape::manyDeltas) {
        const QByteArray delta = sse::textDelta(QStringLiteral("Here is more of the answer, ") +
                                                QStringLiteral("with a little more to say. ").repeated(20));
        response.sendRepeated(delta, bytes / delta.size());
    } else {
        // One delta whose text never ends.
        response.send("event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                      "\"delta\":{\"type\":\"text_delta\",\"text\":\"");
        response.sendRepeated("all on one line ", bytes / 16);
        response.send("\"}}\n\n");
    }
    return response.send(sse::textDelta(QStringLiteral(" [POINT:400,300:save button]")) + sse::done());
}

} // namespace

Q_DECLARE_METATYPE(Shape)

class LargeReplyTests : public QObject {
    Q_OBJECT

    SignedInFakes m_fakes;

    // Asks `question` and waits for the turn to end; the text-mode reply shown then, as the
    // driver reports it ("<size>: <text>"), or an empty string when the turn did not end.
    QString ask(ProgramOnFakes& program, const QString& question) {
        program.process().write(QStringLiteral("ask %1\n").arg(question).toUtf8());
        if (!program.waitForLine(QStringLiteral("voice processing"), kStateBoundMs) ||
            !program.waitForLine(QStringLiteral("voice idle"), kStateBoundMs)) {
            return QString();
        }
        // The reply is shown right after the state goes idle: once the driver answers, it is out.
        program.process().write("ping\n");
        if (!program.waitForLine(QStringLiteral("pong"), kStateBoundMs)) {
            return QString();
        }
        return program.lastLine(QStringLiteral("text ")).value_or(QStringLiteral("text ")).mid(5);
    }

private slots:
    void initTestCase() {
        if (!hasTestDesktopSoundAndKeyring()) {
            QSKIP("needs the test desktop, its sound server and its keyring (scripts/test)");
        }
        QVERIFY(m_fakes.start(QStringLiteral("large")));
        m_fakes.backend().route("POST", QStringLiteral("/sessions/*/process"),
                                FakeResponse::json(200, {{"ok", true}}));
    }

    void aHugeReplyLeavesTheProgramRunningItsMemoryFlatAndTheNextQuestionAnswered_data() {
        QTest::addColumn<Shape>("shape");
        QTest::addColumn<qint64>("megabytes");
        QTest::newRow("20 MB in deltas") << Shape::manyDeltas << qint64(20);
        QTest::newRow("200 MB in deltas") << Shape::manyDeltas << qint64(200);
        QTest::newRow("200 MB on one line") << Shape::oneLine << qint64(200);
        QTest::newRow("a refusal of 200 MB") << Shape::refusal << qint64(200);
    }
    void aHugeReplyLeavesTheProgramRunningItsMemoryFlatAndTheNextQuestionAnswered() {
        QFETCH(Shape, shape);
        QFETCH(qint64, megabytes);
        QTemporaryDir folder;
        const QString bundleIdentifier = m_fakes.rememberedUser(folder, true, kStateBoundMs);
        QVERIFY2(!bundleIdentifier.isEmpty(), "the remembered user could not be signed in");

        ProgramOnFakes program;
        program.start(m_fakes.programArguments(folder, bundleIdentifier)
                      << QStringLiteral("--onboarded") << QStringLiteral("--text-mode"));
        QVERIFY2(program.waitForLine(QStringLiteral("ready"), kStateBoundMs),
                 qPrintable(QStringLiteral("the program did not start:\n") + program.tail()));
        const qint64 pid = program.process().processId();

        // A first, ordinary question: the reply bubble, its fonts and pictures are made.
        m_fakes.backend().enqueue(
            "POST", QStringLiteral("/chat"),
            FakeResponse::chatStream({QStringLiteral("Warming up, "), QStringLiteral("all fine.")}));
        const auto warmUp = ask(program, QStringLiteral("are you there"));
        QVERIFY2(warmUp == QStringLiteral("21: Warming up, all fine."), qPrintable(program.tail()));

        const qint64 before = statusKB(pid, "VmRSS");
        QVERIFY(before > 0);
        QVERIFY2(resetPeak(pid), "the peak resident size could not be started over");

        m_fakes.backend().enqueue("POST", QStringLiteral("/chat"), hugeReply(shape, megabytes));
        const auto shown = ask(program, QStringLiteral("tell me everything"));
        QVERIFY2(program.process().state() == QProcess::Running,
                 qPrintable(QStringLiteral("the program ended:\n") + program.tail()));
        const qint64 peak = statusKB(pid, "VmHWM");
        qInfo("resident before: %lld kB, peak while answering: %lld kB", before, peak);
        QVERIFY2(
            peak > 0 && peak - before <= kGrowthBoundKB,
            qPrintable(
                QStringLiteral("resident memory went from %1 kB to a peak of %2 kB").arg(before).arg(peak)));
        if (shape == Shape::refusal) {
            // Nothing of a refusal is shown beside the companion; the apology is spoken.
            QVERIFY2(shown == QStringLiteral("0:"), qPrintable(program.tail()));
        } else if (shape == Shape::oneLine) {
            // A line too long to read holds nothing that can be kept: the reply is only its cut.
            QVERIFY2(shown == QStringLiteral("1: …"), qPrintable(program.tail()));
        } else {
            // The start of the reply, cut; the pointing tag went with the rest.
            QVERIFY2(shown.endsWith(QChar(u'…')), qPrintable(program.tail()));
            const int size = shown.section(u':', 0, 0).toInt();
            QVERIFY2(size > 1000 && size <= 32 * 1024 + 1, qPrintable(shown));
        }

        m_fakes.backend().enqueue("POST", QStringLiteral("/chat"),
                                  FakeResponse::chatStream({QStringLiteral("Still here.")}));
        const QString next = ask(program, QStringLiteral("still there"));
        QVERIFY2(next == QStringLiteral("11: Still here."), qPrintable(program.tail()));
    }
};

QTEST_GUILESS_MAIN(LargeReplyTests)
#include "LargeReplyTests.moc"
