// store: what a person says to a frostgauge-monitor store beside the monitor
// writing it. confirm-clock: the time of a run the monitor found far after the
// store's newest reading is right (a store left off for long, not a clock
// ahead), so that old readings are deleted again as retention_days says.

#include "cli-output.h"
#include "command-line.h"
#include "commands.h"
#include "history/history-note.h"
#include "history/history-store.h"
#include "history/history-time.h"

#include <QDateTime>
#include <QTextStream>

int commandStore(const QStringList &arguments)
{
    QCommandLineParser parser;
    if (const int code = parseCommandLine(QStringLiteral("store"), parser, arguments))
        return code;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 2 || positional.first() != QLatin1String("confirm-clock"))
        return fail(QStringLiteral("store takes confirm-clock STORE"), Usage);
    const QString &path = positional.at(1);
    HistoryStore store;
    if (!store.openForNotes(path))
        return fail(store.error(), Failure);
    qint64 held = -1;
    if (!store.confirmClock(currentUserName(), QDateTime::currentMSecsSinceEpoch(), &held))
        return fail(store.error(), Failure);
    if (held < 0) {
        out() << QStringLiteral("%1: no clock to confirm: retention runs as retention_days says\n").arg(path);
        return Success;
    }
    out() << QStringLiteral("%1: the time after %2 is confirmed; the monitor deletes old readings again within a "
                            "minute\n")
                 .arg(path, isoTime(held));
    return Success;
}
