// cooldowns: the cool-downs and warm-ups a frostgauge-monitor store holds,
// each with the time it took to pass each mark, compared with the ones before.

#include "cli-output.h"
#include "command-line.h"
#include "commands.h"
#include "history-options/store-selection.h"
#include "history/cooldowns.h"
#include "history/history-csv.h"
#include "history/history-time.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <QJsonObject>
#include <QTextStream>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

QString markName(double kelvin)
{
    // Up to six significant digits then K, with no space: 77 gives "77K" and 4.2 gives "4.2K".
    // These form the CSV column names such as to_77K_s.
    return QString::number(kelvin, 'g', 6) + QLatin1Char('K');
}

// A duration as people say it: minutes below two hours, hours below four days.
QString durationText(double seconds)
{
    // Examples: 5400 s gives "90 min", 7200 s gives "2.0 h", and 345600 s (four days) gives "4.0
    // d".
    if (seconds < 7200)
        return QStringLiteral("%1 min").arg(qRound(seconds / 60));
    if (seconds < 4 * 86400)
        return QStringLiteral("%1 h").arg(seconds / 3600, 0, 'f', 1);
    return QStringLiteral("%1 d").arg(seconds / 86400, 0, 'f', 1);
}

QString kelvinText(double kelvin)
{
    // Three decimals below 10 K, one above: 4.2 gives "4.200 K" and 77 gives "77.0 K".
    return QString::number(kelvin, 'f', kelvin < 10 ? 3 : 1) + QStringLiteral(" K");
}

QString comparison(const CooldownMark &mark)
{
    // Empty when the mark was not reached (negative seconds) or when there is no positive median
    // of earlier runs to compare with.
    if (mark.seconds < 0 || mark.medianSeconds <= 0)
        return QString();
    // Example: 5400 s against a median of 4500 s gives (1.2 − 1) × 100 = +20, printed as " (median
    // before: 75 min, +20%)". A negative percent brings its own minus sign, so only "+" is added.
    const int percent = qRound((mark.seconds / mark.medianSeconds - 1) * 100);
    return QStringLiteral(" (median before: %1, %2%3%)")
        .arg(durationText(mark.medianSeconds), percent >= 0 ? QStringLiteral("+") : QString())
        .arg(percent);
}

// One run in words: a heading line, then for cool-downs a line of marks, a stall line if there was
// one, and a line per note. time is isoTime or localIsoTime, as --local chose.
void writeText(const Cooldown &run, QString (*time)(qint64))
{
    const bool cooling = run.kind == Cooldown::CoolDown;
    out() << run.instrument << (cooling ? " cool-down from " : " warm-up from ") << time(run.startMs) << " ("
          << kelvinText(run.startKelvin) << ")";
    if (run.ongoing())
        out() << ", going on (lowest so far " << kelvinText(run.endKelvin) << ")\n";
    else
        out() << " to " << time(run.endMs) << " (" << kelvinText(run.endKelvin) << "), "
              << durationText(double(run.endMs - run.startMs) / 1000) << "\n";
    if (cooling) {
        QStringList marks;
        for (const CooldownMark &mark : run.marks) {
            // Marks at or above the run's start temperature are left out: a cool-down that starts
            // at 50 K says nothing about passing 77 K.
            if (mark.kelvin >= run.startKelvin)
                continue;
            // A negative seconds value means the run never got down to that mark.
            marks << (mark.seconds < 0
                          ? QStringLiteral("%1 not reached").arg(kelvinText(mark.kelvin))
                          : QStringLiteral("%1 after %2%3")
                                .arg(kelvinText(mark.kelvin), durationText(mark.seconds), comparison(mark)));
        }
        if (!marks.isEmpty())
            out() << "  " << marks.join(QStringLiteral("; ")) << "\n";
    }
    // A negative stallStartMs means the run had no stall.
    if (run.stallStartMs >= 0)
        out() << "  stalled at " << kelvinText(run.stallKelvin) << " for " << durationText(double(run.stallMs) / 1000)
              << " from " << time(run.stallStartMs) << "\n";
    // Only the first line of a note's text is printed, so each note stays on one output line.
    for (const StoredEvent &note : run.notes)
        out() << "  note " << time(note.timeMs) << (note.author.isEmpty() ? QString() : QLatin1Char(' ') + note.author)
              << ": " << note.detail.section(QLatin1Char('\n'), 0, 0) << "\n";
}

QJsonValue timeOrNull(qint64 ms, QString (*time)(qint64))
{
    // A negative time, such as the end of an ongoing run or an unreached mark, becomes JSON null
    // instead of a time.
    return ms < 0 ? QJsonValue() : QJsonValue(time(ms));
}

QJsonValue secondsOrNull(double seconds)
{
    // Rounded to the millisecond: 12.34567 s becomes 12.346. A negative value becomes null.
    return seconds < 0 ? QJsonValue() : QJsonValue(std::round(seconds * 1000) / 1000);
}

// The marks array is built for every run, but only cool-downs carry it. Every object has a "stall"
// key, which is null when there was no stall.
QJsonObject jsonOf(const Cooldown &run, QString (*time)(qint64))
{
    QJsonArray marks;
    for (const CooldownMark &mark : run.marks)
        marks.append(QJsonObject{{"kelvin", mark.kelvin},
                                 {"time", timeOrNull(mark.timeMs, time)},
                                 {"seconds", secondsOrNull(mark.seconds)},
                                 {"median_seconds", secondsOrNull(mark.medianSeconds)}});
    QJsonArray notes;
    for (const StoredEvent &note : run.notes)
        notes.append(QJsonObject{{"time", time(note.timeMs)}, {"text", note.detail}, {"author", note.author}});
    QJsonObject object{
        {"instrument", run.instrument}, {"kind", run.kind == Cooldown::CoolDown ? "cool-down" : "warm-up"},
        {"start", time(run.startMs)},   {"end", timeOrNull(run.endMs, time)},
        {"ongoing", run.ongoing()},     {"start_K", run.startKelvin},
        {"end_K", run.endKelvin},       {"notes", notes}};
    if (run.kind == Cooldown::CoolDown)
        object.insert(QStringLiteral("marks"), marks);
    object.insert(QStringLiteral("stall"), run.stallStartMs < 0 ? QJsonValue()
                                                                : QJsonObject{{"start", time(run.stallStartMs)},
                                                                              {"kelvin", run.stallKelvin},
                                                                              {"seconds", double(run.stallMs) / 1000}});
    return object;
}

void writeCsvHeader(const CooldownOptions &options)
{
    // The header is written once before any instrument. It has two columns for each mark in
    // options.marks, in their sorted order, followed by the stall and notes columns.
    out() << "instrument,kind,start,end,start_K,end_K";
    for (const double mark : options.marks)
        out() << ",to_" << markName(mark) << "_s,median_to_" << markName(mark) << "_s";
    out() << ",stall_start,stall_K,stall_s,notes\n";
}

void writeCsv(const Cooldown &run, const CooldownOptions &options, QString (*time)(qint64))
{
    // Empty for a negative value (mark not reached, or no median), otherwise three decimals.
    const auto number = [](double value) { return value < 0 ? QString() : QString::number(value, 'f', 3); };
    out() << csvField(run.instrument) << ',' << (run.kind == Cooldown::CoolDown ? "cool-down" : "warm-up") << ','
          << time(run.startMs) << ',' << (run.ongoing() ? QString() : time(run.endMs)) << ','
          << QString::number(run.startKelvin, 'f', 3) << ',' << QString::number(run.endKelvin, 'f', 3);
    for (int m = 0; m < options.marks.size(); ++m) {
        // Each row has as many mark fields as the header, two per option mark, even when run.marks
        // is shorter: the missing ones use a default CooldownMark.
        const CooldownMark mark = m < run.marks.size() ? run.marks.at(m) : CooldownMark();
        out() << ',' << number(mark.seconds) << ',' << number(mark.medianSeconds);
    }
    QStringList notes;
    for (const StoredEvent &note : run.notes)
        notes << note.detail.section(QLatin1Char('\n'), 0, 0);
    // The three stall fields are empty together when there is no stall, and the stall seconds have
    // no decimals. The notes field holds the first line of each note, joined with "; " and quoted
    // through csvField.
    out() << ',' << (run.stallStartMs < 0 ? QString() : time(run.stallStartMs)) << ','
          << (run.stallStartMs < 0 ? QString() : QString::number(run.stallKelvin, 'f', 3)) << ','
          << (run.stallStartMs < 0 ? QString() : QString::number(double(run.stallMs) / 1000, 'f', 0)) << ','
          << csvField(notes.join(QStringLiteral("; "))) << '\n';
}

} // namespace

int commandCooldowns(const QStringList &arguments)
{
    // Every option is checked before the store is opened, and any bad value returns Usage. Then
    // each temperature instrument's runs are found and written as text, as CSV rows, or collected
    // into one JSON array printed at the end.
    QCommandLineParser parser;
    StoreSelection selection;
    const QCommandLineOption csvOption(QStringLiteral("csv"));
    const QCommandLineOption jsonOption(QStringLiteral("json"));
    const QCommandLineOption localOption(QStringLiteral("local"));
    const QCommandLineOption warmOption(QStringLiteral("warm"), QString(), QStringLiteral("KELVIN"));
    const QCommandLineOption marksOption(QStringLiteral("marks"), QString(), QStringLiteral("KELVIN,..."));
    const QCommandLineOption stallOption(QStringLiteral("stall"), QString(), QStringLiteral("HOURS"));
    const QCommandLineOption compareOption(QStringLiteral("compare"), QString(), QStringLiteral("N"));
    selection.addOptionsTo(parser);
    parser.addOptions({csvOption, jsonOption, localOption, warmOption, marksOption, stallOption, compareOption});
    if (const int code = parseCommandLine(QStringLiteral("cooldowns"), parser, arguments))
        return code;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return fail(QStringLiteral("cooldowns needs one STORE"), Usage);
    if (parser.isSet(csvOption) && parser.isSet(jsonOption))
        return fail(QStringLiteral("give --csv or --json, not both"), Usage);

    CooldownOptions options;
    if (parser.isSet(warmOption)) {
        bool ok = false;
        options.warmKelvin = parser.value(warmOption).toDouble(&ok);
        // The negated range test also rejects NaN, because every comparison with NaN is false.
        // --warm is read before --marks, so the marks are checked against the threshold given
        // here, or else the default one.
        if (!ok || !(options.warmKelvin > 1 && options.warmKelvin <= 2000))
            return fail(QStringLiteral("--warm takes kelvin above 1 and up to 2000"), Usage);
    }
    if (parser.isSet(marksOption)) {
        // A given list replaces the default marks rather than adding to them. Empty parts are
        // skipped: "77,,4.2" gives two marks, while ",," gives none and fails the one-to-ten check
        // below.
        options.marks.clear();
        for (const QString &text : parser.value(marksOption).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            bool ok = false;
            const double mark = text.trimmed().toDouble(&ok);
            if (!ok || !(mark > 0 && mark < options.warmKelvin))
                return fail(QStringLiteral("--marks takes kelvin above 0 and below the warm threshold (%1 K): %2 is "
                                           "not one")
                                .arg(options.warmKelvin)
                                .arg(text),
                            Usage);
            options.marks << mark;
        }
        if (options.marks.isEmpty() || options.marks.size() > 10)
            return fail(QStringLiteral("--marks takes one to ten temperatures"), Usage);
        // Highest first, the order in which a cool-down passes them: "4.2,77,10" becomes 77, 10,
        // 4.2. The CSV header and the rows follow this order.
        std::sort(options.marks.begin(), options.marks.end(), std::greater<double>());
    }
    if (parser.isSet(stallOption)) {
        bool ok = false;
        const double hours = parser.value(stallOption).toDouble(&ok);
        if (!ok || !(hours >= 0.02 && hours <= 720))
            return fail(QStringLiteral("--stall takes hours, from 0.02 to 720"), Usage);
        // Example: 1.5 hours gives 5 400 000 ms. The lower bound of 0.02 hours is 72 s.
        options.stallMs = qint64(hours * 3600 * 1000);
    }
    if (parser.isSet(compareOption)) {
        bool ok = false;
        // toInt rejects fractions, so "2.5" is a usage error rather than being rounded.
        options.compareWith = parser.value(compareOption).toInt(&ok);
        if (!ok || options.compareWith < 1 || options.compareWith > 100)
            return fail(QStringLiteral("--compare takes a whole number of earlier cool-downs, 1 to 100"), Usage);
    }
    // The times are parsed before the store is opened, so a bad --from or --to never opens the
    // store.
    if (const int code = selection.readTimes(parser))
        return code;
    if (const int code = selection.open(parser, positional.first()))
        return code;
    HistoryStore &store = selection.store;
    // Cool-downs are of temperatures.
    QStringList instruments = store.temperatures();
    // An --instrument that is not one of the store's temperatures leaves the list empty. The next
    // check turns that into a usage error instead of quiet empty output.
    if (!selection.instrument.isEmpty())
        instruments = instruments.contains(selection.instrument) ? QStringList{selection.instrument} : QStringList();
    if (!selection.instrument.isEmpty() && instruments.isEmpty())
        return fail(QStringLiteral("%1 is not a temperature in kelvin").arg(selection.instrument), Usage);
    // The sentence is written only in text mode. CSV still gets its header and JSON an empty "[]",
    // so their form stays the same.
    if (instruments.isEmpty() && !parser.isSet(jsonOption) && !parser.isSet(csvOption))
        out() << positional.first() << " holds no temperature in kelvin, so no cool-down\n";

    // Both are plain functions taking epoch milliseconds, so one pointer serves every writer
    // below.
    const auto time = parser.isSet(localOption) ? &localIsoTime : &isoTime;
    const bool json = parser.isSet(jsonOption);
    const bool csv = parser.isSet(csvOption);
    if (csv)
        writeCsvHeader(options);
    QJsonArray list;
    for (const QString &instrument : qAsConst(instruments)) {
        QVector<Cooldown> found;
        CooldownSkips skipped;
        // The first instrument that fails stops the whole command with Failure. CSV rows already
        // written for earlier instruments stay on standard output.
        if (!findCooldowns(&store, instrument, selection.fromMs, selection.toMs, options, &found, &skipped))
            return fail(store.error(), Failure);
        // What was left out is said: with the runs in words, on standard
        // error beside CSV and JSON (whose form stays the same).
        if (skipped.any()) {
            const QString said = QStringLiteral("%1: %2").arg(instrument, skipped.text());
            if (json || csv)
                std::fprintf(stderr, "frostgauge-cli: %s\n", qPrintable(said));
            else
                out() << said << "\n";
        }
        // In words, an instrument without any says so (in CSV or JSON its rows are absent).
        if (found.isEmpty() && !json && !csv)
            out() << instrument << ": no cool-down or warm-up (a cool-down starts above " << options.warmKelvin
                  << " K and ends at its lowest plateau)\n";
        for (const Cooldown &run : qAsConst(found)) {
            if (json)
                list.append(jsonOf(run, time));
            else if (csv)
                writeCsv(run, options, time);
            else
                writeText(run, time);
        }
    }
    // JSON is held in memory for every instrument and written once as an indented array, unlike
    // history, which streams its rows.
    if (json)
        out() << QJsonDocument(list).toJson(QJsonDocument::Indented);
    return Success;
}
