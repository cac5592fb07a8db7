/*
 * Reads and writes the JSON messages monitors exchange: live readings, replays of missed readings
 * by sequence number, and shared events. Every parser first checks the payload's size and that it
 * parses to an object, then checks its fields in a fixed order through whole(), checkSeq(),
 * checkStore() and checkReading(), returning the first Problem found, which problemText() puts
 * into words. Replay and event answers do not fail on a bad row: they skip it, count it in refused
 * and keep the first such row's problem. The writers build the shapes the parsers read, leaving
 * out store when it is empty, which the parsers read back as an empty store.
 */
#include "monitor/archive/archive-payloads.h"

#include "drivers/channel-units.h"
#include "history/history-note.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <cmath>

namespace ArchivePayloads {

namespace {

// Bounds on what a message may carry: a time no earlier than Year2000Ms and at most DayMs ahead of
// the receiver's clock, and a temperature at most HottestKelvin.
constexpr qint64 Year2000Ms = 946684800000;
constexpr qint64 DayMs = 24 * 3600 * 1000;
constexpr double HottestKelvin = 2000;

// A time as monitors write it (2026-12-10T06:53:26.188Z), read without
// QDateTime's general parser, which costs more than the rest of a reading;
// any other ISO 8601 form goes through that parser.
bool utcMs(const QString &text, qint64 *ms)
{
    // Reads count ASCII digits from position from, failing on any other character.
    const auto digits = [&](int from, int count, int *value) {
        *value = 0;
        for (int i = from; i < from + count; ++i) {
            const QChar c = text.at(i);
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            *value = *value * 10 + (c.unicode() - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second, milli;
    // Only the exact 24-character form with a millisecond part and Z takes the fast path.
    if (text.size() == 24 && text.at(4) == QLatin1Char('-') && text.at(7) == QLatin1Char('-')
        && text.at(10) == QLatin1Char('T') && text.at(13) == QLatin1Char(':') && text.at(16) == QLatin1Char(':')
        && text.at(19) == QLatin1Char('.') && text.at(23) == QLatin1Char('Z') && digits(0, 4, &year)
        && digits(5, 2, &month) && digits(8, 2, &day) && digits(11, 2, &hour) && digits(14, 2, &minute)
        && digits(17, 2, &second) && digits(20, 3, &milli)) {
        // A string in this form with an impossible date (February 30) or hour fails outright
        // rather than falling back to the general parser. 1970-01-02T00:00:01.500Z gives 86400000
        // + 1000 + 500 = 86401500.
        const QDate date(year, month, day);
        if (!date.isValid() || hour > 23 || minute > 59 || second > 59)
            return false;
        *ms = (date.toJulianDay() - QDate(1970, 1, 1).toJulianDay()) * 86400000 + hour * 3600000 + minute * 60000
              + second * 1000 + milli;
        return true;
    }
    const QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!when.isValid())
        return false;
    *ms = when.toMSecsSinceEpoch();
    return true;
}

// The size is checked before parsing, so an oversized payload is never parsed. Valid JSON whose
// top level is an array or scalar counts as NotJson.
bool object(const QByteArray &payload, int maxBytes, QJsonObject *result, Problem *problem)
{
    if (payload.size() > maxBytes) {
        *problem = Problem::TooLarge;
        return false;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *problem = Problem::NotJson;
        return false;
    }
    *result = document.object();
    return true;
}

// A whole number held exactly by a JSON number.
bool whole(const QJsonValue &value, qint64 *result)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number != std::floor(number) || std::fabs(number) > double(HighestSeq))
        return false;
    *result = qint64(number);
    return true;
}

// A non-number is a wrong type (BadField); a number that is fractional or below 1 is a bad
// sequence: 0 gives BadSeq, "5" gives BadField.
Problem checkSeq(const QJsonValue &value, qint64 *seq)
{
    if (!value.isDouble())
        return Problem::BadField;
    if (!whole(value, seq) || *seq < 1)
        return Problem::BadSeq;
    return Problem::None;
}

// A store's identity, where a payload carries one: absent from a monitor of
// an earlier version (an empty identity), else a few letters and digits.
Problem checkStore(const QJsonObject &fields, QString *store)
{
    const QJsonValue value = fields.value(QLatin1String("store"));
    if (value.isUndefined()) {
        store->clear();
        return Problem::None;
    }
    const QString text = value.toString();
    if (!value.isString() || text.isEmpty() || text.size() > MaxStoreIdChars)
        return Problem::BadField;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || c == QLatin1Char('-')))
            return Problem::BadField;
    }
    *store = text;
    return Problem::None;
}

// A null value is a bad temperature or value, but a missing or string one is a wrong type. Value
// channels accept any finite number, with no kelvin bounds. The reading is written only when
// everything passes.
Problem checkReading(qint64 timeMs, const QJsonValue &kelvin, qint64 nowMs, RemoteReading *reading,
                     bool isKelvin = true)
{
    const Problem bad = isKelvin ? Problem::BadKelvin : Problem::BadValue;
    if (!kelvin.isDouble())
        return kelvin.isNull() ? bad : Problem::BadField;
    const double value = kelvin.toDouble();
    if (!std::isfinite(value) || (isKelvin && (value <= 0 || value > HottestKelvin)))
        return bad;
    if (timeMs < Year2000Ms || timeMs > nowMs + DayMs)
        return Problem::BadTime;
    reading->timeMs = timeMs;
    reading->kelvin = value;
    return Problem::None;
}

} // namespace

// None gives an empty string; the return after the switch is for a value no case names.
QString problemText(Problem problem)
{
    switch (problem) {
    case Problem::None:
        return QString();
    case Problem::NotJson:
        return QStringLiteral("not a JSON object");
    case Problem::BadField:
        return QStringLiteral("a field missing or of the wrong type");
    case Problem::TooLarge:
        return QStringLiteral("too large");
    case Problem::BadKelvin:
        return QStringLiteral("a temperature no sensor reports (not a number, infinite, at or below 0 K or above "
                              "2000 K)");
    case Problem::BadTime:
        return QStringLiteral("a time before 2000 or more than a day ahead of this clock");
    case Problem::BadSeq:
        return QStringLiteral("a sequence number that is not a whole number from 1 to 2^53-1");
    case Problem::BadValue:
        return QStringLiteral("a channel's value that is not a finite number");
    case Problem::BadUnit:
        return QStringLiteral("a unit this monitor does not know");
    }
    return QString();
}

// When the caller wants no store, it is still checked, into a local copy. reading->seq may be
// written even when the temperature check then fails.
Problem parseReading(const QByteArray &payload, qint64 nowMs, RemoteReading *reading, QString *store)
{
    QJsonObject fields;
    Problem problem = Problem::None;
    if (!object(payload, MaxReadingBytes, &fields, &problem))
        return problem;
    QString storeId;
    if ((problem = checkStore(fields, store ? store : &storeId)) != Problem::None)
        return problem;
    const QJsonValue time = fields.value(QLatin1String("time"));
    if (!time.isString())
        return Problem::BadField;
    qint64 timeMs = 0;
    if (!utcMs(time.toString(), &timeMs))
        return Problem::BadTime;
    if ((problem = checkSeq(fields.value(QLatin1String("seq")), &reading->seq)) != Problem::None)
        return problem;
    return checkReading(timeMs, fields.value(QLatin1String("kelvin")), nowMs, reading);
}

// A missing unit becomes an empty string and is looked up like any other; a unit of another type
// is BadField.
Problem parseValueReading(const QByteArray &payload, qint64 nowMs, RemoteReading *reading, QString *unit,
                          QString *store)
{
    QJsonObject fields;
    Problem problem = Problem::None;
    if (!object(payload, MaxReadingBytes, &fields, &problem))
        return problem;
    QString storeId;
    if ((problem = checkStore(fields, store ? store : &storeId)) != Problem::None)
        return problem;
    const QJsonValue time = fields.value(QLatin1String("time"));
    const QJsonValue unitField = fields.value(QLatin1String("unit"));
    if (!time.isString() || !(unitField.isString() || unitField.isUndefined()))
        return Problem::BadField;
    *unit = unitField.toString();
    if (!findChannelUnit(*unit))
        return Problem::BadUnit;
    qint64 timeMs = 0;
    if (!utcMs(time.toString(), &timeMs))
        return Problem::BadTime;
    if ((problem = checkSeq(fields.value(QLatin1String("seq")), &reading->seq)) != Problem::None)
        return problem;
    return checkReading(timeMs, fields.value(QLatin1String("value")), nowMs, reading, false);
}

// JSON numbers are doubles, so the sequence numbers are written as doubles.
QByteArray replayRequest(const ReplayRequest &request)
{
    QJsonObject fields{
        {"instrument", request.instrument}, {"from_seq", double(request.fromSeq)}, {"to_seq", double(request.toSeq)}};
    if (!request.store.isEmpty())
        fields.insert(QStringLiteral("store"), request.store);
    return QJsonDocument(fields).toJson(QJsonDocument::Compact);
}

// A range running backwards, from 5 to 3, is BadSeq.
Problem parseReplayRequest(const QByteArray &payload, ReplayRequest *request)
{
    QJsonObject fields;
    Problem problem = Problem::None;
    if (!object(payload, MaxReadingBytes, &fields, &problem))
        return problem;
    const QJsonValue instrument = fields.value(QLatin1String("instrument"));
    if (!instrument.isString())
        return Problem::BadField;
    request->instrument = instrument.toString();
    if ((problem = checkStore(fields, &request->store)) != Problem::None)
        return problem;
    if ((problem = checkSeq(fields.value(QLatin1String("from_seq")), &request->fromSeq)) != Problem::None
        || (problem = checkSeq(fields.value(QLatin1String("to_seq")), &request->toSeq)) != Problem::None)
        return problem;
    return request->toSeq < request->fromSeq ? Problem::BadSeq : Problem::None;
}

// Each reading is written as [seq, time in ms, kelvin], the order parseReplayAnswer() reads back.
// No readings give "readings":[].
QByteArray replayChunk(const QString &instrument, const QVector<RemoteReading> &readings, const QString &store)
{
    // Written by hand: a chunk is the one large message, and the kelvin are
    // written in full (the shortest text that reads back as the same number).
    QByteArray text = "{\"instrument\":";
    // Writing a one-element array and cutting its brackets gives the instrument as a quoted,
    // escaped JSON string: ["a\"b"] becomes "a\"b".
    text += QJsonDocument(QJsonArray{instrument}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    if (!store.isEmpty())
        text += ",\"store\":\"" + store.toLatin1() + '"';
    text += ",\"readings\":[";
    for (int i = 0; i < readings.size(); ++i) {
        const RemoteReading &reading = readings.at(i);
        if (i)
            text += ',';
        text += '[' + QByteArray::number(reading.seq) + ',' + QByteArray::number(reading.timeMs) + ','
                + QByteArray::number(reading.kelvin, 'g', QLocale::FloatingPointShortest) + ']';
    }
    text += "]}";
    return text;
}

// done marks the end of a replay. Each lost range goes as a [first, last] pair, and last_seq is
// the sender's last sequence number.
QByteArray replayEnd(const ReplayRequest &answered, const QVector<SeqRange> &lost, qint64 lastSeq)
{
    QJsonArray ranges;
    for (const SeqRange &range : lost)
        ranges.append(QJsonArray{double(range.first), double(range.last)});
    QJsonObject fields{{"instrument", answered.instrument},
                       {"from_seq", double(answered.fromSeq)},
                       {"to_seq", double(answered.toSeq)},
                       {"done", true},
                       {"lost", ranges},
                       {"last_seq", double(lastSeq)}};
    if (!answered.store.isEmpty())
        fields.insert(QStringLiteral("store"), answered.store);
    return QJsonDocument(fields).toJson(QJsonDocument::Compact);
}

// An answer with a done key is the end message; any other answer must carry readings. kelvin says
// per instrument whether values are temperatures, and without it they all are.
Problem parseReplayAnswer(const QByteArray &payload, qint64 nowMs, ReplayAnswer *answer,
                          const std::function<bool(const QString &instrument)> &kelvin)
{
    QJsonObject fields;
    Problem problem = Problem::None;
    if (!object(payload, MaxAnswerBytes, &fields, &problem))
        return problem;
    const QJsonValue instrument = fields.value(QLatin1String("instrument"));
    if (!instrument.isString())
        return Problem::BadField;
    answer->instrument = instrument.toString();
    if ((problem = checkStore(fields, &answer->store)) != Problem::None)
        return problem;
    if (fields.contains(QLatin1String("done"))) {
        // done must be exactly true: false, 1 or "true" is BadField.
        if (fields.value(QLatin1String("done")) != QJsonValue(true))
            return Problem::BadField;
        answer->done = true;
        answer->answered.instrument = answer->instrument;
        answer->answered.store = answer->store;
        if ((problem = checkSeq(fields.value(QLatin1String("from_seq")), &answer->answered.fromSeq)) != Problem::None
            || (problem = checkSeq(fields.value(QLatin1String("to_seq")), &answer->answered.toSeq)) != Problem::None)
            return problem;
        const QJsonValue last = fields.value(QLatin1String("last_seq"));
        // Unlike the other sequence numbers, last_seq may be 0.
        if (!whole(last, &answer->lastSeq) || answer->lastSeq < 0)
            return last.isDouble() ? Problem::BadSeq : Problem::BadField;
        const QJsonValue lost = fields.value(QLatin1String("lost"));
        if (!lost.isArray())
            return Problem::BadField;
        for (const QJsonValue &range : lost.toArray()) {
            const QJsonArray pair = range.toArray();
            SeqRange seqs;
            // One malformed range fails the whole end message: a pair of the wrong length is
            // BadField, one out of order or with bad numbers BadSeq.
            if (pair.size() != 2)
                return Problem::BadField;
            if (checkSeq(pair.at(0), &seqs.first) != Problem::None || checkSeq(pair.at(1), &seqs.last) != Problem::None
                || seqs.last < seqs.first)
                return Problem::BadSeq;
            answer->lost.append(seqs);
        }
        return Problem::None;
    }
    const QJsonValue readings = fields.value(QLatin1String("readings"));
    if (!readings.isArray())
        return Problem::BadField;
    const QJsonArray rows = readings.toArray();
    const bool inKelvin = !kelvin || kelvin(answer->instrument);
    answer->readings.reserve(rows.size());
    for (const QJsonValue &row : rows) {
        // A row that is not an array reads as empty and fails on its length. The time is checked
        // before the sequence number, so a row bad in both reports the time.
        const QJsonArray values = row.toArray();
        RemoteReading reading;
        qint64 timeMs = 0;
        Problem bad = Problem::None;
        if (values.size() != 3 || !values.at(1).isDouble())
            bad = Problem::BadField;
        else if (!whole(values.at(1), &timeMs))
            bad = Problem::BadTime;
        if (bad == Problem::None)
            bad = checkSeq(values.at(0), &reading.seq);
        if (bad == Problem::None)
            bad = checkReading(timeMs, values.at(2), nowMs, &reading, inKelvin);
        if (bad != Problem::None) {
            // refused counts every skipped row, and refusedProblem keeps the first one's reason.
            if (answer->refused++ == 0)
                answer->refusedProblem = bad;
            continue;
        }
        answer->readings.append(reading);
    }
    return Problem::None;
}

// The only event kinds exchanged between monitors; parseEventsAnswer() refuses any other.
QVector<EventKind> sharedEventKinds()
{
    return {EventKind::AlarmRaised, EventKind::AlarmCleared, EventKind::AlarmAcknowledged, EventKind::Note};
}

QByteArray eventsRequest(qint64 sinceMs)
{
    return QJsonDocument(QJsonObject{{"events_since", double(sinceMs)}}).toJson(QJsonDocument::Compact);
}

Problem parseEventsRequest(const QByteArray &payload, qint64 *sinceMs)
{
    QJsonObject fields;
    Problem problem = Problem::None;
    if (!object(payload, MaxReadingBytes, &fields, &problem))
        return problem;
    // Any whole number is accepted, negative ones too.
    if (!whole(fields.value(QLatin1String("events_since")), sinceMs))
        return Problem::BadField;
    return Problem::None;
}

// The size is estimated as each row's compact text plus one for its comma. The first row is always
// taken, so an answer never comes out empty when events are waiting. With a 1000-byte limit and
// 400-byte rows the total reaches 1203 at the third row, so two rows are taken and more is true.
// taken tells the caller how many were sent.
QByteArray eventsAnswer(qint64 sinceMs, const QVector<StoredEvent> &events, bool more, int *taken)
{
    QJsonArray rows;
    int bytes = 0;
    *taken = 0;
    for (const StoredEvent &event : events) {
        const QJsonArray row{double(event.timeMs), event.instrument, event.kindText, event.detail, event.author};
        bytes += QJsonDocument(row).toJson(QJsonDocument::Compact).size() + 1;
        if (*taken > 0 && bytes > MaxEventsAnswerBytes)
            break;
        rows.append(row);
        ++*taken;
    }
    return QJsonDocument(QJsonObject{{"events_since", double(sinceMs)},
                                     {"more", more || *taken < events.size()},
                                     {"events", rows}})
        .toJson(QJsonDocument::Compact);
}

Problem parseEventsAnswer(const QByteArray &payload, qint64 nowMs, EventsAnswer *answer)
{
    QJsonObject fields;
    Problem problem = Problem::None;
    if (!object(payload, MaxAnswerBytes, &fields, &problem))
        return problem;
    const QJsonValue more = fields.value(QLatin1String("more"));
    // A bad header fails the whole answer; from here on bad rows are only counted.
    if (!whole(fields.value(QLatin1String("events_since")), &answer->sinceMs) || !more.isBool()
        || !fields.value(QLatin1String("events")).isArray())
        return Problem::BadField;
    answer->more = more.toBool();
    const QVector<EventKind> kinds = sharedEventKinds();
    const auto refuse = [answer](Problem why) {
        if (answer->refused++ == 0)
            answer->refusedProblem = why;
    };
    for (const QJsonValue &value : fields.value(QLatin1String("events")).toArray()) {
        const QJsonArray row = value.toArray();
        qint64 timeMs = 0;
        if (row.size() != 5 || !whole(row.at(0), &timeMs) || !row.at(1).isString() || !row.at(2).isString()
            || !row.at(3).isString() || !row.at(4).isString()) {
            refuse(Problem::BadField);
            continue;
        }
        // Events share the readings' time bounds.
        if (timeMs < Year2000Ms || timeMs > nowMs + DayMs) {
            refuse(Problem::BadTime);
            continue;
        }
        const QString kindText = row.at(2).toString();
        const EventKind kind = eventKindFromName(kindText);
        const QString detail = row.at(3).toString();
        const QString author = row.at(4).toString();
        // What is kept is what a person may read in a log or on a page: text, bounded.
        if (!kinds.contains(kind) || !noteProblem(detail).isEmpty() || author.size() > 100
            || (!author.isEmpty() && !noteProblem(author).isEmpty()) || author.contains(QLatin1Char('\n'))) {
            refuse(Problem::BadField);
            continue;
        }
        // Both the kind and its text as received are kept.
        answer->events.append({timeMs, row.at(1).toString(), kind, kindText, detail, author});
    }
    return Problem::None;
}

} // namespace ArchivePayloads
