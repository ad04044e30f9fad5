/*
 * Keeps an XDG autostart entry named after the bundle identifier. status() reads the [Desktop
 * Entry] group, and either switch-off key makes it disabledByUser. Otherwise it undoes the
 * string-value escaping of Exec and then the Exec quoting of its first argument, and compares the
 * result with the executable path. registerLoginItem() writes the entry through QSaveFile, with
 * the path quoted for Exec and then escaped as a string value. The free functions mirror each
 * other, so a written entry reads back as the same path.
 */
#include "Platform/Linux/XdgAutostartLoginItemService.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace mirelo {

namespace {

const QString kDomain = QStringLiteral("MireloLoginItem");

// Characters that force quoting, and those escaped with a backslash inside quotes.
bool needsQuoting(QChar c) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

bool isEscapedInQuotes(QChar c) {
    return c == u'"' || c == u'`' || c == u'$' || c == u'\\';
}

// Values of desktop-entry string keys escape backslashes once more, and the control
// characters they may not hold.
QString escapeStringValue(const QString& value) {
    // Worked example: the path /x\y is quoted to "/x\\y", and this step doubles each backslash
    // again, so the file holds "/x\\\\y".
    QString out;
    for (const QChar c : value) {
        if (c == u'\\') {
            out += QStringLiteral("\\\\");
        } else if (c == u'\n') {
            out += QStringLiteral("\\n");
        } else if (c == u'\t') {
            out += QStringLiteral("\\t");
        } else if (c == u'\r') {
            out += QStringLiteral("\\r");
        } else {
            out += c;
        }
    }
    return out;
}

QString unescapeStringValue(const QString& value) {
    QString out;
    for (int i = 0; i < value.size(); ++i) {
        if (value[i] == u'\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            out += next == u'n'   ? QChar(u'\n')
                   : next == u's' ? QChar(u' ')
                   : next == u't' ? QChar(u'\t')
                   : next == u'r' ? QChar(u'\r')
                                  : next;
        } else {
            out += value[i];
        }
    }
    return out;
}

} // namespace

QString quoteDesktopExecArgument(const QString& argument) {
    // A percent sign starts a field code, also inside quotes.
    QString escaped = argument;
    // For example "50%" becomes "50%%", which firstDesktopExecArgument turns back into "50%".
    escaped.replace(u'%', QStringLiteral("%%"));
    // An empty argument is quoted as "" so that it still counts as an argument.
    if (!escaped.isEmpty() && std::none_of(escaped.begin(), escaped.end(), needsQuoting)) {
        return escaped;
    }
    QString quoted = QStringLiteral("\"");
    for (const QChar c : escaped) {
        if (isEscapedInQuotes(c)) {
            quoted += u'\\';
        }
        quoted += c;
    }
    quoted += u'"';
    return quoted;
}

QString firstDesktopExecArgument(const QString& execValue) {
    const QString value = execValue.trimmed();
    QString argument;
    if (!value.startsWith(u'"')) {
        // Unquoted: everything up to the first space, taken with no unescaping.
        argument = value.section(u' ', 0, 0);
    } else {
        bool terminated = false;
        for (int i = 1; i < value.size() && !terminated; ++i) {
            const QChar c = value[i];
            // Inside quotes a backslash takes the next character literally, undoing the escaping
            // quoteDesktopExecArgument adds.
            if (c == u'\\' && i + 1 < value.size()) {
                argument += value[++i];
            } else if (c == u'"') {
                terminated = true;
            } else {
                argument += c;
            }
        }
        if (!terminated) {
            return QString(); // unterminated quote: not ours
        }
    }
    // Field codes come last: "%%" is a percent sign; any other code names no program.
    QString program;
    // "%%" reads as "%". A lone "%" or a code such as "%f" returns empty, so such an entry never
    // matches the executable path.
    for (int i = 0; i < argument.size(); ++i) {
        if (argument[i] != u'%') {
            program += argument[i];
        } else if (i + 1 < argument.size() && argument[i + 1] == u'%') {
            program += u'%';
            ++i;
        } else {
            return QString();
        }
    }
    return program;
}

XdgAutostartLoginItemService::XdgAutostartLoginItemService(QString autostartFolder, QString bundleIdentifier,
                                                           QString executablePath)
    : m_autostartFolder(std::move(autostartFolder))
    , m_bundleIdentifier(std::move(bundleIdentifier))
    , m_executablePath(std::move(executablePath)) {}

QString XdgAutostartLoginItemService::defaultAutostartFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart"));
}

QString XdgAutostartLoginItemService::entryPath() const {
    return QDir(m_autostartFolder).filePath(m_bundleIdentifier + QStringLiteral(".desktop"));
}

LoginItemStatus XdgAutostartLoginItemService::status() const {
    QFile file(entryPath());
    // A missing or unreadable entry counts as not registered.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return LoginItemStatus::notRegistered;
    }
    bool inMainGroup = false;
    bool switchedOff = false;
    QString exec;
    QTextStream stream(&file);
    while (!stream.atEnd()) {
        const QString line = stream.readLine().trimmed();
        // Group headers switch whether later keys count. Only keys under [Desktop Entry] apply,
        // and a later Exec replaces an earlier one.
        if (line.startsWith(u'[')) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup) {
            continue;
        }
        // A line without '=' becomes a key with an empty value. Comment lines never equal a key
        // checked below.
        const auto key = line.section(u'=', 0, 0).trimmed();
        const auto value = line.section(u'=', 1).trimmed();
        if (key == QLatin1String("Exec")) {
            exec = unescapeStringValue(value);
        } else if (key == QLatin1String("Hidden")) {
            // Once either switch-off key is seen, the status is disabledByUser whatever Exec
            // names.
            switchedOff = switchedOff || value == QLatin1String("true");
        } else if (key == QLatin1String("X-GNOME-Autostart-enabled")) {
            switchedOff = switchedOff || value == QLatin1String("false");
        }
    }
    if (switchedOff) {
        return LoginItemStatus::disabledByUser;
    }
    // A plain string comparison: a different spelling of the same path reads as notRegistered.
    const bool runsThisProgram = !exec.isEmpty() && firstDesktopExecArgument(exec) == m_executablePath;
    return runsThisProgram ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

std::optional<PlatformError> XdgAutostartLoginItemService::registerLoginItem() {
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(m_autostartFolder)) {
        return PlatformError(
            kDomain, -1, QStringLiteral("Could not create the autostart folder %1.").arg(m_autostartFolder));
    }
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failure
    // leaves any earlier entry whole.
    QSaveFile file(entryPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        return PlatformError(kDomain, -2,
                             QStringLiteral("Could not write %1: %2").arg(entryPath(), file.errorString()));
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Mirelo\n"
                                         "Comment=Screen-aware desktop companion\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(escapeStringValue(quoteDesktopExecArgument(m_executablePath)));
    // A failed write is not checked here; it makes commit() fail below.
    file.write(entry.toUtf8());
    if (!file.commit()) {
        return PlatformError(kDomain, -2,
                             QStringLiteral("Could not write %1: %2").arg(entryPath(), file.errorString()));
    }
    return std::nullopt;
}

} // namespace mirelo
