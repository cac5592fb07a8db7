#pragma once

// The service's log: one line per event, through one category, so that every
// part reports the same way and QT_LOGGING_RULES can quiet or route it.
// frostgauge-monitor writes these lines to standard error as they are
// (journald adds the time); a failure that stops the service is critical.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcMonitor)

// The longest log line, in characters; beyond it a line is cut and says so.
constexpr int MaxLogLineChars = 4000;

// A message as one line of the log, whatever came from outside into it (a
// login name, a note, an author, a name from the broker): a line break or
// other control character shows as an escape (\n, \x1b, \u202e), a backslash
// as \\, so no text can start a line of its own or hide what follows; and it
// is cut at MaxLogLineChars.
QString logSafe(const QString &message);
