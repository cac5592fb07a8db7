#include "monitor/common/monitor-log.h"

// Messages below info level, such as qCDebug, are off by default and need QT_LOGGING_RULES to
// show.
Q_LOGGING_CATEGORY(lcMonitor, "frostgauge.monitor", QtInfoMsg)

QString logSafe(const QString &message)
{
    QString line;
    // The reserve is only a hint: escapes make the line longer than the message, for example one
    // tab becomes two characters.
    line.reserve(qMin(message.size(), MaxLogLineChars) + 16);
    int taken = 0;
    for (; taken < message.size() && line.size() < MaxLogLineChars; ++taken) {
        const QChar c = message.at(taken);
        const ushort code = c.unicode();
        if (c == QLatin1Char('\\'))
            line += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            line += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            line += QLatin1String("\\r");
        else if (c == QLatin1Char('\t'))
            line += QLatin1String("\\t");
        else if (code < 0x20 || code == 0x7f)
            line += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
        // Other controls and the marks that reorder or hide text (bidirectional
        // overrides, zero-width characters), and a lone half of a surrogate pair.
        else if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format
                 || (c.isSurrogate()
                     && !(c.isHighSurrogate() && taken + 1 < message.size() && message.at(taken + 1).isLowSurrogate())
                     && !(c.isLowSurrogate() && taken > 0 && message.at(taken - 1).isHighSurrogate())))
            line += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
        else
            line += c;
    }
    // taken counts input characters, not output ones: a 5000-character plain message stops at 4000
    // taken and adds " [1000 more characters not logged]".
    if (taken < message.size())
        line += QStringLiteral(" [%1 more characters not logged]").arg(message.size() - taken);
    return line;
}
