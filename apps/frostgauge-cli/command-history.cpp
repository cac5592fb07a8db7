// history: what a frostgauge-monitor store holds, as CSV or JSON.

#include "cli-output.h"
#include "command-line.h"
#include "commands.h"
#include "history-options/store-selection.h"
#include "history/history-csv.h"
#include "history/history-store.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cmath>
#include <limits>

namespace {

// Writes a JSON array while its rows are still being read, one compact object per line, so no
// array is held in memory. Two rows come out as "[\n{…},\n{…}\n]\n". finish must be called once
// after the last append, or the array is left unclosed; with no row it prints "[]".
class JsonRows
{
public:
    void append(const QJsonObject &row)
    {
        out() << (m_count++ == 0 ? "[\n" : ",\n") << QJsonDocument(row).toJson(QJsonDocument::Compact);
    }
    void finish() { out() << (m_count == 0 ? "[]\n" : "\n]\n"); }

private:
    qint64 m_count = 0;
};

} // namespace

int commandHistory(const QStringList &arguments)
{
    // Chooses one of three kinds of output: events with --events, per-bucket min/max/mean with
    // --every, or else raw readings. Each is CSV unless --json is given, and every argument is
    // checked before the store is opened.
    QCommandLineParser parser;
    StoreSelection selection;
    const QCommandLineOption everyOption(QStringLiteral("every"), QString(), QStringLiteral("SECONDS"));
    const QCommandLineOption csvOption(QStringLiteral("csv"));
    const QCommandLineOption jsonOption(QStringLiteral("json"));
    const QCommandLineOption eventsOption(QStringLiteral("events"));
    const QCommandLineOption localOption(QStringLiteral("local"));
    selection.addOptionsTo(parser);
    parser.addOptions({everyOption, csvOption, jsonOption, eventsOption, localOption});
    if (const int code = parseCommandLine(QStringLiteral("history"), parser, arguments))
        return code;

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return fail(QStringLiteral("history needs one STORE"), Usage);
    if (parser.isSet(csvOption) && parser.isSet(jsonOption))
        return fail(QStringLiteral("give --csv or --json, not both"), Usage);
    if (const int code = selection.readTimes(parser))
        return code;
    qint64 everyMs = 0;
    if (parser.isSet(everyOption)) {
        double seconds = 0;
        // From one millisecond to 365 days (31 536 000 s), rounded to the nearest millisecond: 2.5
        // gives 2500 ms. Because even 0.001 rounds to 1 ms, everyMs is positive whenever --every
        // was accepted.
        if (!parseSeconds(parser.value(everyOption), 0.001, 31536000, &seconds))
            return fail(QStringLiteral("--every takes a number of seconds from 0.001 to 31536000"), Usage);
        everyMs = qint64(std::llround(seconds * 1000));
    }
    if (everyMs > 0 && parser.isSet(eventsOption))
        return fail(QStringLiteral("give --every or --events, not both"), Usage);

    // Checked only when both ends were given; a single end is not compared with anything here.
    if (selection.fromGiven && selection.toGiven && selection.fromMs > selection.toMs)
        return fail(QStringLiteral("--from must come before --to: the range %1 to %2 is empty")
                        .arg(isoTime(selection.fromMs), isoTime(selection.toMs)),
                    Usage);
    if (const int code = selection.open(parser, positional.first()))
        return code;
    HistoryStore &store = selection.store;
    const QString &instrument = selection.instrument;
    // UTC with a Z, or with --local the computer's time with its offset.
    const auto time = parser.isSet(localOption) ? &localIsoTime : &isoTime;
    const qint64 from = selection.fromMs;
    const qint64 to = selection.toMs;

    const bool json = parser.isSet(jsonOption);
    // JSON is written as it is read, one object a line inside the array: any
    // store in bounded memory.
    JsonRows rows;
    // Events are loaded whole into a vector before any is written, while buckets and readings
    // below are written from callbacks as they are read.
    if (parser.isSet(eventsOption)) {
        if (!json)
            out() << "time,instrument,kind,detail,author\n";
        QVector<StoredEvent> events;
        if (!store.events(instrument, from, to, &events))
            return fail(store.error(), Failure);
        for (const StoredEvent &event : qAsConst(events)) {
            if (json)
                rows.append(QJsonObject{{"time", time(event.timeMs)},
                                        {"instrument", event.instrument},
                                        {"kind", event.kindText},
                                        {"detail", event.detail},
                                        {"author", event.author}});
            else
                out() << time(event.timeMs) << ',' << csvField(event.instrument) << ',' << csvField(event.kindText)
                      << ',' << csvField(event.detail) << ',' << csvField(event.author) << '\n';
        }
    } else if (everyMs > 0) {
        // One check for the whole output fixes the header. When every selected instrument is in
        // kelvin, the columns are min_K/max_K/mean_K with three decimals. Otherwise the values get
        // six significant digits and a unit column.
        const bool kelvin = allInKelvin(store, instrument);
        if (!json)
            out() << (kelvin ? "time,instrument,min_K,max_K,mean_K,count\n"
                             : "time,instrument,min,max,mean,count,unit\n");
        // Written as read: --every 0.001 over a month is millions of buckets.
        const bool ok = store.buckets(instrument, from, to, everyMs, [&](const Bucket &bucket) {
            if (json) {
                QJsonObject row{{"time", time(bucket.startMs)},
                                {"instrument", bucket.instrument},
                                {"min", bucket.min},
                                {"max", bucket.max},
                                {"mean", bucket.mean},
                                {"count", bucket.count}};
                // Temperatures under the CSV's column names too; min, max and
                // mean stay for the scripts that read them.
                if (kelvin) {
                    row.insert(QStringLiteral("min_K"), bucket.min);
                    row.insert(QStringLiteral("max_K"), bucket.max);
                    row.insert(QStringLiteral("mean_K"), bucket.mean);
                } else {
                    // The unit is fetched from the store for each bucket; nothing caches it in
                    // this branch.
                    row.insert(QStringLiteral("unit"), store.unitOf(bucket.instrument));
                }
                rows.append(row);
            } else if (kelvin)
                out() << time(bucket.startMs) << ',' << csvField(bucket.instrument)
                      << QString::asprintf(",%.3f,%.3f,%.3f,", bucket.min, bucket.max, bucket.mean) << bucket.count
                      << '\n';
            else
                out() << time(bucket.startMs) << ',' << csvField(bucket.instrument) << ','
                      << QString::number(bucket.min, 'g', 6) << ',' << QString::number(bucket.max, 'g', 6) << ','
                      << QString::number(bucket.mean, 'g', 6) << ',' << bucket.count << ','
                      << csvField(store.unitOf(bucket.instrument)) << '\n';
        });
        if (!ok)
            return fail(store.error(), Failure);
    } else if (!json) {
        // Raw CSV is left to writeReadingsCsv, which gets the --local flag itself rather than the
        // time function.
        if (!writeReadingsCsv(store, instrument, from, to, out(), parser.isSet(localOption)))
            return fail(store.error(), Failure);
    } else {
        // Caches each instrument's unit, so unitOf is called once per instrument instead of once
        // per reading.
        QHash<QString, QString> units;
        const bool ok = store.readings(instrument, from, to, [&](const StoredReading &reading) {
            auto unit = units.find(reading.instrument);
            if (unit == units.end())
                unit = units.insert(reading.instrument, store.unitOf(reading.instrument));
            // A temperature as ever; a channel's value with its unit.
            if (*unit == QLatin1String("K"))
                rows.append(QJsonObject{
                    {"time", time(reading.timeMs)}, {"instrument", reading.instrument}, {"kelvin", reading.kelvin}});
            else
                rows.append(QJsonObject{{"time", time(reading.timeMs)},
                                        {"instrument", reading.instrument},
                                        {"value", reading.kelvin},
                                        {"unit", *unit}});
        });
        if (!ok)
            return fail(store.error(), Failure);
    }
    // Closes the array for whichever JSON mode ran, or writes "[]" when nothing matched.
    if (json)
        rows.finish();
    return Success;
}
