// Reading the history: instruments, readings, buckets, events, the plot's
// envelope and the time span. A query that fails says so through error().

#include "history/history-store.h"

#include "history/history-time.h"
#include "history/sqlite-statement.h"

#include <algorithm>

// Names of every instrument in the store, sorted by name; on a failed read the names stepped
// before the error are still returned, beside the failure recorded by fail.
QStringList HistoryStore::instruments()
{
    QStringList names;
    SqliteStatement list(m_db, "SELECT name FROM instruments ORDER BY name");
    // Starting at SQLITE_ERROR makes a statement that could not be prepared skip the loop and
    // still count as a failure below.
    int status = SQLITE_ERROR;
    while (list && (status = list.step()) == SQLITE_ROW)
        names << list.text(0);
    if (status != SQLITE_DONE)
        fail(QStringLiteral("cannot read"));
    return names;
}

// Readings in [fromMs, toMs] ordered by time, then instrument, each handed to each as it is
// stepped; an empty instrument selects all instruments, and limit caps the rows (SQLite reads a
// negative LIMIT as no limit).
bool HistoryStore::readings(const QString &instrument, qint64 fromMs, qint64 toMs,
                            const std::function<void(const StoredReading &)> &each, qint64 limit)
{
    SqliteStatement query(
        m_db, "SELECT i.name, r.time_ms, r.kelvin, r.seq FROM readings r JOIN instruments i ON i.id = r.instrument "
              "WHERE (?1 = '' OR i.name = ?1) AND r.time_ms BETWEEN ?2 AND ?3 "
              "ORDER BY r.time_ms, i.name LIMIT ?4");
    if (!query)
        return fail(QStringLiteral("cannot read"));
    query.bind(1, instrument);
    query.bind(2, fromMs);
    query.bind(3, toMs);
    query.bind(4, limit);
    int status;
    while ((status = query.step()) == SQLITE_ROW)
        each({query.text(0), query.integer(1), query.real(2), query.integer(3)});
    // Stepping stops at the first status that is not a row, so an error part-way leaves each
    // having seen the rows before it.
    return status == SQLITE_DONE || fail(QStringLiteral("cannot read"));
}

// Counts one named instrument only (unlike readings, an empty name is no wildcard), and the inner
// LIMIT stops at atMost: 5,000 matching rows with atMost 1,000 give 1,000. An error gives 0 or -1
// depending on what fail returns.
qint64 HistoryStore::countReadings(const QString &instrument, qint64 fromMs, qint64 toMs, qint64 atMost)
{
    // Along the key alone: no row is read, and no more than atMost counted.
    SqliteStatement query(m_db, "SELECT count(*) FROM (SELECT 1 FROM readings r JOIN instruments i ON i.id = "
                                "r.instrument WHERE i.name = ?1 AND r.time_ms BETWEEN ?2 AND ?3 LIMIT ?4)");
    if (!query)
        return fail(QStringLiteral("cannot read")) ? 0 : -1;
    query.bind(1, instrument);
    query.bind(2, fromMs);
    query.bind(3, toMs);
    query.bind(4, atMost);
    if (query.step() != SQLITE_ROW)
        return fail(QStringLiteral("cannot read")) ? 0 : -1;
    return query.integer(0);
}

bool HistoryStore::buckets(const QString &instrument, qint64 fromMs, qint64 toMs, qint64 everyMs,
                           QVector<Bucket> *result)
{
    result->clear();
    return buckets(instrument, fromMs, toMs, everyMs, [result](const Bucket &bucket) { result->append(bucket); });
}

// Groups rows into buckets of everyMs by instrument, clock pass and bucket start, oldest bucket
// first; each bucket carries its lowest, highest, mean and count.
bool HistoryStore::buckets(const QString &instrument, qint64 fromMs, qint64 toMs, qint64 everyMs,
                           const std::function<void(const Bucket &)> &each)
{
    // Whole minutes come from the per-minute rows, which outlive the readings.
    // Readings of minutes read again after the clock was set back (another
    // pass) are buckets of their own, beside the first pass's of the same time.
    // Times are after 1970: integer division floors them.
    const bool byMinute = everyMs % 60000 == 0;
    const bool passes = minutesHavePasses(); // a store no writer of this version opened has one pass
    QByteArray sql;
    // With everyMs 300000, minute 1234 (74,040,000 ms) lands in bucket (74,040,000 / 300000) *
    // 300000 = 73,800,000; the mean is sum(total) / sum(n), so each minute weighs by its number of
    // readings rather than equally.
    if (byMinute)
        sql = QByteArray("SELECT i.name, (m.minute * 60000 / ?4) * ?4 AS b, "
                         "min(m.lo), max(m.hi), sum(m.total) / sum(m.n), sum(m.n), ")
              + (passes ? "m.pass" : "0")
              + " AS p FROM minutes m JOIN instruments i ON i.id = m.instrument "
                "WHERE (?1 = '' OR i.name = ?1) AND m.minute * 60000 BETWEEN ?2 AND ?3 ";
    else
        sql = QByteArray("SELECT i.name, (r.time_ms / ?4) * ?4 AS b, "
                         "min(r.kelvin), max(r.kelvin), avg(r.kelvin), count(*), ")
              + (passes ? "coalesce((SELECT c.pass FROM clock_passes c WHERE c.instrument = r.instrument "
                          "AND c.first_seq <= r.seq ORDER BY c.first_seq DESC LIMIT 1), 0)"
                        : "0")
              + " AS p FROM readings r JOIN instruments i ON i.id = r.instrument "
                "WHERE (?1 = '' OR i.name = ?1) AND r.time_ms BETWEEN ?2 AND ?3 ";
    // Grouping by p keeps two passes over the same bucket time apart; ordering by p puts the lower
    // pass number first.
    sql += "GROUP BY i.name, p, b ORDER BY b, i.name, p";
    SqliteStatement query(m_db, sql.constData());
    if (!query)
        return fail(QStringLiteral("cannot read"));
    query.bind(1, instrument);
    query.bind(2, fromMs);
    query.bind(3, toMs);
    query.bind(4, everyMs);
    int status;
    while ((status = query.step()) == SQLITE_ROW)
        each({query.text(0), query.integer(1), query.real(2), query.real(3), query.real(4), query.integer(5)});
    return status == SQLITE_DONE || fail(QStringLiteral("cannot read"));
}

// Events in [fromMs, toMs] oldest first; events tied to no instrument are included whatever
// instrument is asked for. newest >= 0 keeps only that many of the latest, a negative newest keeps
// all.
bool HistoryStore::events(const QString &instrument, qint64 fromMs, qint64 toMs, QVector<StoredEvent> *result,
                          int newest)
{
    result->clear();
    // A store no writer of this version opened yet has no authors. The
    // newest few are chosen by the query, newest first, and turned round:
    // a long range never loads the rest.
    const QByteArray sql = QByteArray("SELECT e.time_ms, coalesce(i.name, ''), e.kind, e.detail, ")
                           + (eventsHaveAuthors() ? "coalesce(e.author, '')" : "''")
                           + " FROM events e LEFT JOIN instruments i ON i.id = e.instrument "
                             "WHERE (?1 = '' OR i.name = ?1 OR e.instrument IS NULL) AND e.time_ms BETWEEN ?2 AND ?3 "
                           + (newest >= 0 ? "ORDER BY e.time_ms DESC, e.id DESC LIMIT ?4" : "ORDER BY e.time_ms, e.id");
    SqliteStatement query(m_db, sql.constData());
    if (!query)
        return fail(QStringLiteral("cannot read"));
    query.bind(1, instrument);
    query.bind(2, fromMs);
    query.bind(3, toMs);
    if (newest >= 0)
        query.bind(4, qint64(newest));
    int status;
    while ((status = query.step()) == SQLITE_ROW) {
        const QString kind = query.text(2);
        // The raw kind text is kept beside its parsed kind, so a kind this version reads as
        // Unknown still carries its stored text.
        result->append({query.integer(0), query.text(1), eventKindFromName(kind), kind, query.text(3), query.text(4)});
    }
    // The limited query delivered newest first; reversing restores oldest first, with ties in time
    // in ascending id.
    if (newest >= 0)
        std::reverse(result->begin(), result->end());
    return status == SQLITE_DONE || fail(QStringLiteral("cannot read"));
}

// Looks first among the events waiting in m_pendingEvents, then in the table; an empty instrument
// stands for id 0, which coalesce matches against events stored with no instrument.
bool HistoryStore::hasEvent(const QString &instrument, qint64 timeMs, EventKind kind, const QString &detail)
{
    const qint64 id = instrument.isEmpty() ? 0 : instrumentId(instrument, true);
    for (const PendingEvent &event : m_pendingEvents) {
        if (event.kind == kind && event.instrument == id && event.timeMs == timeMs && event.detail == detail)
            return true;
    }
    SqliteStatement query(kept("SELECT 1 FROM events WHERE time_ms = ?1 AND kind = ?2 AND detail = ?3 "
                               "AND coalesce(instrument, 0) = ?4"));
    query.bind(1, timeMs);
    query.bind(2, eventKindName(kind));
    query.bind(3, detail);
    query.bind(4, id);
    // A statement that could not be prepared answers false without recording a failure.
    return query && query.step() == SQLITE_ROW;
}

namespace {

// "?3, ?4, ..." for kinds bound from the first'th parameter on.
QByteArray kindParameters(int first, int count)
{
    // first 3 and count 2 give "?3, ?4"; count 0 gives an empty list.
    QByteArray list;
    for (int i = 0; i < count; ++i)
        list += (i ? ", ?" : "?") + QByteArray::number(first + i);
    return list;
}

} // namespace

// Events of the given kinds at or after fromMs, oldest first, at most limit of them; no kinds
// means no events and success without touching the store.
bool HistoryStore::eventsSince(qint64 fromMs, const QVector<EventKind> &kinds, int limit,
                               const std::function<void(const StoredEvent &event)> &each)
{
    if (kinds.isEmpty())
        return true;
    const QByteArray sql = QByteArray("SELECT e.time_ms, coalesce(i.name, ''), e.kind, e.detail, ")
                           + (eventsHaveAuthors() ? "coalesce(e.author, '')" : "''")
                           + " FROM events e LEFT JOIN instruments i ON i.id = e.instrument "
                             "WHERE e.time_ms >= ?1 AND e.kind IN ("
                           + kindParameters(3, kinds.size()) + ") ORDER BY e.time_ms, e.id LIMIT ?2";
    SqliteStatement query(m_db, sql.constData());
    if (!query)
        return fail(QStringLiteral("cannot read"));
    query.bind(1, fromMs);
    query.bind(2, qint64(limit));
    for (int i = 0; i < kinds.size(); ++i)
        query.bind(3 + i, eventKindName(kinds.at(i)));
    int status;
    while ((status = query.step()) == SQLITE_ROW) {
        const QString kind = query.text(2);
        each({query.integer(0), query.text(1), eventKindFromName(kind), kind, query.text(3), query.text(4)});
    }
    return status == SQLITE_DONE || fail(QStringLiteral("cannot read"));
}

// Per-hour lowest and highest of one instrument, oldest hour first, each given with its hour's
// start in milliseconds; an instrument the store does not know yields nothing and success.
bool HistoryStore::hourly(const QString &instrument, qint64 fromMs, qint64 toMs,
                          const std::function<void(qint64 hourMs, double lo, double hi)> &each)
{
    const qint64 id = instrumentId(instrument, false);
    if (!id)
        return true;
    // A store no writer of this version opened has no per-hour rows: its minutes serve, slower.
    const char *sql = hasHours() ? "SELECT hour, lo, hi FROM hours WHERE instrument = ?1 AND hour BETWEEN ?2 AND ?3 "
                                   "ORDER BY hour"
                                 : "SELECT (minute - ((minute % 60) + 60) % 60) / 60 AS h, min(lo), max(hi) "
                                   "FROM minutes WHERE instrument = ?1 AND minute BETWEEN ?2 * 60 AND ?3 * 60 + 59 "
                                   "GROUP BY h ORDER BY h";
    SqliteStatement query(m_db, sql);
    if (!query)
        return fail(QStringLiteral("cannot read"));
    query.bind(1, id);
    // floorDiv rather than / keeps times before 1970 in their own hour.
    query.bind(2, floorDiv(fromMs, 3600000));
    query.bind(3, floorDiv(toMs, 3600000));
    int status;
    while ((status = query.step()) == SQLITE_ROW)
        each(query.integer(0) * 3600000, query.real(1), query.real(2));
    return status == SQLITE_DONE || fail(QStringLiteral("cannot read"));
}

// The first or last time in [fromMs, toMs] at which a numeric value within [lowest, highest] is
// below kelvin, or at or above it, as which asks. False for an unknown instrument, a statement
// that cannot be prepared or no such time, none of which records a failure.
bool HistoryStore::crossing(const QString &instrument, qint64 fromMs, qint64 toMs, double kelvin, Crossing which,
                            qint64 *timeMs, double lowest, double highest)
{
    const qint64 id = instrumentId(instrument, false);
    if (!id)
        return false;
    const bool below = which == Crossing::FirstBelow || which == Crossing::LastBelow;
    const bool first = which == Crossing::FirstBelow || which == Crossing::FirstAtOrAbove;
    const QByteArray order = first ? " ASC LIMIT 1" : " DESC LIMIT 1";
    const QByteArray test = below ? " < ?4" : " >= ?4";
    {
        SqliteStatement query(m_db, ("SELECT time_ms FROM readings WHERE instrument = ?1 AND time_ms BETWEEN ?2 AND ?3 "
                                     "AND kelvin"
                                     + test + " AND typeof(kelvin) IN ('real', 'integer') AND kelvin BETWEEN ?5 AND ?6"
                                     + " ORDER BY time_ms" + order)
                                        .constData());
        if (!query)
            return false;
        query.bind(1, id);
        query.bind(2, fromMs);
        query.bind(3, toMs);
        query.bind(4, kelvin);
        query.bind(5, lowest);
        query.bind(6, highest);
        // Whenever no reading qualifies, for any reason, the minutes are searched next.
        if (query.step() == SQLITE_ROW) {
            *timeMs = query.integer(0);
            return true;
        }
    }
    // Readings deleted by the retention: their minutes still say it.
    const QByteArray column = below ? "lo" : "hi";
    SqliteStatement query(m_db, ("SELECT minute FROM minutes WHERE instrument = ?1 AND minute BETWEEN ?2 AND ?3 AND "
                                 + column + test + " AND typeof(" + column + ") IN ('real', 'integer') AND " + column
                                 + " BETWEEN ?5 AND ?6 ORDER BY minute" + order)
                                    .constData());
    if (!query)
        return false;
    query.bind(1, id);
    query.bind(2, floorDiv(fromMs, 60000));
    query.bind(3, floorDiv(toMs, 60000));
    query.bind(4, kelvin);
    query.bind(5, lowest);
    query.bind(6, highest);
    if (query.step() != SQLITE_ROW)
        return false;
    *timeMs = qBound(fromMs, query.integer(0) * 60000 + (first ? 0 : 59999), toMs);
    return true;
}

// Lowest and highest possible value of one instrument in [fromMs, toMs] and the number of
// impossible rows; lo stays +infinity and hi -infinity when there is no possible value, an unknown
// instrument included.
bool HistoryStore::possibleRange(const QString &instrument, qint64 fromMs, qint64 toMs, double lowest, double highest,
                                 PossibleRange *range)
{
    *range = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0};
    const qint64 id = instrumentId(instrument, false);
    if (!id)
        return true;
    // Runs one aggregate query and fills range: 10 rows of which 2 hold text give rows 10,
    // count(p) 8 and impossible 2.
    const auto look = [&](const char *sql, qint64 from, qint64 to, qint64 *rows) {
        SqliteStatement query(m_db, sql);
        if (!query)
            return fail(QStringLiteral("cannot read"));
        query.bind(1, id);
        query.bind(2, from);
        query.bind(3, to);
        query.bind(4, lowest);
        query.bind(5, highest);
        if (query.step() != SQLITE_ROW)
            return fail(QStringLiteral("cannot read"));
        *rows = query.integer(0);
        range->impossible = *rows - query.integer(1);
        if (query.integer(1) > 0) {
            range->lo = query.real(2);
            range->hi = query.real(3);
        }
        return true;
    };
    // One pass over the rows: all of them, the possible ones, their lowest and highest.
    qint64 rows = 0;
    // A value is possible only when stored as a number and inside [lowest, highest]; any other
    // leaves p NULL, which count(p), min and max pass over.
    if (!look("SELECT count(*), count(p), min(p), max(p) FROM (SELECT CASE WHEN typeof(kelvin) IN ('real', 'integer') "
              "AND kelvin BETWEEN ?4 AND ?5 THEN kelvin END AS p FROM readings WHERE instrument = ?1 AND time_ms "
              "BETWEEN ?2 AND ?3)",
              fromMs, toMs, &rows))
        return false;
    // Any reading row in the range, possible or not, settles the answer; only a range with no
    // readings left falls back to minutes.
    if (rows > 0)
        return true;
    // A minute counts as possible only when both lo and hi are numeric and within bounds, so a
    // possible lo beside an impossible hi makes the whole minute impossible.
    return look("SELECT count(*), count(p), min(p), max(q) FROM (SELECT CASE WHEN typeof(lo) IN ('real', 'integer') "
                "AND lo BETWEEN ?4 AND ?5 AND typeof(hi) IN ('real', 'integer') AND hi BETWEEN ?4 AND ?5 THEN lo END "
                "AS p, CASE WHEN typeof(hi) IN ('real', 'integer') AND hi BETWEEN ?4 AND ?5 AND typeof(lo) IN "
                "('real', 'integer') AND lo BETWEEN ?4 AND ?5 THEN hi END AS q FROM minutes WHERE instrument = ?1 AND "
                "minute BETWEEN ?2 AND ?3)",
                floorDiv(fromMs, 60000), floorDiv(toMs, 60000), &rows);
}

// Readings of the instrument strictly after timeMs; 0 and success for an unknown instrument.
bool HistoryStore::countAfter(const QString &instrument, qint64 timeMs, qint64 *count)
{
    *count = 0;
    const qint64 id = instrumentId(instrument, false);
    if (!id)
        return true;
    SqliteStatement query(m_db, "SELECT count(*) FROM readings WHERE instrument = ?1 AND time_ms > ?2");
    if (!query)
        return fail(QStringLiteral("cannot read"));
    query.bind(1, id);
    query.bind(2, timeMs);
    if (query.step() != SQLITE_ROW)
        return fail(QStringLiteral("cannot read"));
    *count = query.integer(0);
    return true;
}

// The highest event id, or 0 for an empty table or a failed read, so 0 is a starting point after
// which every event lies.
qint64 HistoryStore::lastEventId()
{
    SqliteStatement query(m_db, "SELECT coalesce(max(id), 0) FROM events");
    return query && query.step() == SQLITE_ROW ? query.integer(0) : 0;
}

// Pages through events of one kind by id: passing the last id seen returns the next limit events
// in id order; each event's kind is the one asked for rather than a parse of its stored text.
bool HistoryStore::eventsAfter(qint64 afterId, EventKind kind, int limit,
                               const std::function<void(qint64 id, const StoredEvent &event)> &each)
{
    SqliteStatement query(kept("SELECT e.id, e.time_ms, coalesce(i.name, ''), e.kind, e.detail, coalesce(e.author, '') "
                               "FROM events e LEFT JOIN instruments i ON i.id = e.instrument "
                               "WHERE e.id > ? AND e.kind = ? ORDER BY e.id LIMIT ?"));
    if (!query)
        return fail(QStringLiteral("cannot read"));
    query.bind(1, afterId);
    query.bind(2, eventKindName(kind));
    query.bind(3, qint64(limit));
    int status;
    while ((status = query.step()) == SQLITE_ROW)
        each(query.integer(0), {query.integer(1), query.text(2), kind, query.text(3), query.text(4), query.text(5)});
    return status == SQLITE_DONE || fail(QStringLiteral("cannot read"));
}

// A lowest/highest envelope for plotting, at most one point per column, each point holding the
// time of its column's first row.
bool HistoryStore::envelope(const QString &instrument, qint64 fromMs, qint64 toMs, int columns,
                            QVector<EnvelopePoint> *points)
{
    points->clear();
    // Readings outside the times the tools draw are not drawn; within them the
    // arithmetic below cannot overflow.
    fromMs = clampHistoryTime(fromMs);
    toMs = clampHistoryTime(toMs);
    // A reversed range or no columns yields no points and success.
    if (toMs < fromMs || columns < 1)
        return true;
    const qint64 id = instrumentId(instrument, false);
    if (!id)
        return true;
    // Rounded up, so that the columns cover the whole range.
    const qint64 span = toMs - fromMs + 1;
    // span 1000 ms over 300 columns gives 3 plus 1 for the remainder, so width 4 and the 300
    // columns reach 1200 ms.
    const qint64 width = qMax<qint64>(1, span / columns + (span % columns != 0));
    // From half a minute per column the per-minute rows serve: a minute then
    // lands at most two columns early, and a range never needs more readings
    // than thirty per column.
    const bool byMinute = width >= 30000;
    // A reading row gives lo and hi alike from its single kelvin.
    SqliteStatement query(m_db, byMinute ? "SELECT minute * 60000, lo, hi FROM minutes "
                                           "WHERE instrument = ? AND minute BETWEEN ? AND ? ORDER BY minute"
                                         : "SELECT time_ms, kelvin FROM readings "
                                           "WHERE instrument = ? AND time_ms BETWEEN ? AND ? ORDER BY time_ms");
    if (!query)
        return fail(QStringLiteral("cannot read"));
    query.bind(1, id);
    query.bind(2, byMinute ? floorDiv(fromMs, 60000) : fromMs);
    query.bind(3, byMinute ? floorDiv(toMs, 60000) : toMs);
    // Rows come in time order, so each column's rows arrive together and merging into the last
    // point suffices; a column with no rows gets no point.
    qint64 lastColumn = -1;
    int status;
    while ((status = query.step()) == SQLITE_ROW) {
        const qint64 timeMs = query.integer(0);
        const double lo = query.real(1);
        const double hi = byMinute ? query.real(2) : lo;
        // The minute that holds fromMs starts before it: it belongs to the first column.
        const qint64 column = qMax<qint64>(0, (timeMs - fromMs) / width);
        if (column == lastColumn) {
            EnvelopePoint &point = points->last();
            point.lo = qMin(point.lo, lo);
            point.hi = qMax(point.hi, hi);
        } else {
            points->append({timeMs, lo, hi});
            lastColumn = column;
        }
    }
    return status == SQLITE_DONE || fail(QStringLiteral("cannot read"));
}

// Earliest and latest time over all instruments, from readings and from minutes; false with a
// recorded failure when the read fails, and false without one when the store holds neither.
bool HistoryStore::timeSpan(qint64 *firstMs, qint64 *lastMs)
{
    // The per-minute rows outlive the readings that retention deletes. Asked per
    // instrument, each bound is one look-up in a table's key.
    SqliteStatement query(m_db,
                          "SELECT min(first), max(last) FROM ("
                          "SELECT (SELECT min(time_ms) FROM readings WHERE instrument = i.id) AS first, "
                          "(SELECT max(time_ms) FROM readings WHERE instrument = i.id) AS last FROM instruments i "
                          "UNION ALL SELECT (SELECT min(minute) FROM minutes WHERE instrument = i.id) * 60000, "
                          "(SELECT max(minute) FROM minutes WHERE instrument = i.id) * 60000 FROM instruments i)");
    if (!query || query.step() != SQLITE_ROW)
        return fail(QStringLiteral("cannot read"));
    // With no readings and no minutes both bounds come out NULL; testing the column type tells
    // such a store from one whose times are 0.
    if (sqlite3_column_type(query.get(), 0) == SQLITE_NULL)
        return false;
    *firstMs = query.integer(0);
    *lastMs = query.integer(1);
    return true;
}
