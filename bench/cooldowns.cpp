// Cool-downs over years: a store of YEARS (default 10) of per-minute rows for
// INSTRUMENTS (default 8), each a cycle every 91 days (two days warm, a
// cool-down with a six-hour time constant, cold near 4 K with a little noise,
// a two-day warm-up), written as a monitor leaves them (the readings long
// gone to the retention, the minutes and hours kept), then the time to find
// every cool-down of every instrument, median of ROUNDS (default 5). With
// --migrate the per-hour rows are dropped first and the time a writer takes to
// make them again from the minutes is printed too.
// Usage: frostgauge-bench-cooldowns STORE [YEARS] [INSTRUMENTS] [ROUNDS] [--migrate]

#include "history/cooldowns.h"
#include "history/history-store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sqlite3.h>

namespace {

// A row per minute; the minute column holds whole minutes since the epoch, so millisecond times
// are divided by this.
constexpr qint64 MinuteMs = 60000;
// One cycle is 131040 minutes; offsets are taken modulo this to place a row within its cycle.
constexpr qint64 CycleMinutes = 91LL * 1440;

// Draws its noise from the caller's generator, so the whole store follows one seeded sequence.
// Warm phase: 295 K with the jitter scaled by 100, a spread of about 0.2 K. Cold phase: decay
// toward 4 K at a rate of 4 per day, a quarter-day time constant; at day 3 that gives 4 + 291·e⁻⁴
// ≈ 9.3 K. Warm-up: a straight line from 4 K at day 87 to 295 K at day 91, with no noise.
double kelvinAt(qint64 minuteOfCycle, std::mt19937 &noise)
{
    std::normal_distribution<double> jitter(0, 0.002);
    const double day = minuteOfCycle / 1440.0;
    if (day < 2)
        return 295 + jitter(noise) * 100;
    if (day < 87)
        return 4.0 + 291 * std::exp(-(day - 2) * 4) + jitter(noise);
    return 4.0 + 291 * (day - 87) / 4;
}

// Runs one or more statements separated by semicolons; on failure it prints SQLite's message and
// frees it, and the caller decides whether to go on.
bool exec(sqlite3 *db, const char *sql)
{
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK)
        return true;
    fprintf(stderr, "%s\n", error);
    sqlite3_free(error);
    return false;
}

bool writeStore(const QString &path, int years, int instruments)
{
    // Each write starts from an empty file.
    QFile::remove(path);
    {
        HistoryStore store; // the schema, as a monitor makes it
        // The inner block ends the store before the raw connection below opens, so the rows go in
        // through a single connection.
        if (!store.openForWriting(path)) {
            fprintf(stderr, "%s\n", qPrintable(store.error()));
            return false;
        }
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        return false;
    // One transaction for all rows, with synchronous writes off to build the store quickly; the
    // results of these statements are not checked.
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; BEGIN");
    sqlite3_stmt *minute = nullptr;
    sqlite3_stmt *hour = nullptr;
    // Each minute row stands for 60 readings (n = 60, pass 0); each hour row stands for 3600.
    sqlite3_prepare_v2(db,
                       "INSERT INTO minutes(instrument, minute, pass, lo, hi, total, n, max_seq) "
                       "VALUES(?, ?, 0, ?, ?, ?, 60, ?)",
                       -1, &minute, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO hours(instrument, hour, lo, hi, total, n) VALUES(?, ?, ?, ?, ?, 3600)", -1,
                       &hour, nullptr);
    // Years are counted as 365 days: 10 years give 5 256 000 minute rows per instrument.
    const qint64 minutes = qint64(years) * 365 * 1440;
    const qint64 first = 1420070400000 / MinuteMs; // 2015-01-01
    // A fixed seed makes the same YEARS and INSTRUMENTS always write the same values.
    std::mt19937 noise(7);
    for (int n = 1; n <= instruments; ++n) {
        const QByteArray insert = "INSERT INTO instruments(id, name) VALUES(" + QByteArray::number(n) + ", 'cryostat"
                                  + QByteArray::number(n) + "')";
        exec(db, insert.constData());
        double hourLo = 0, hourHi = 0, hourTotal = 0;
        for (qint64 m = 0; m < minutes; ++m) {
            // Each instrument's cycle a few days after the one before.
            const double kelvin = kelvinAt((m + n * 3 * 1440) % CycleMinutes, noise);
            // The minute's band is ±0.05 % around the value, and its total is the value times 60
            // readings, so total / n gives the value back.
            const double lo = kelvin * 0.9995, hi = kelvin * 1.0005;
            sqlite3_bind_int64(minute, 1, n);
            sqlite3_bind_int64(minute, 2, first + m);
            sqlite3_bind_double(minute, 3, lo);
            sqlite3_bind_double(minute, 4, hi);
            sqlite3_bind_double(minute, 5, kelvin * 60);
            // max_seq counts readings from the instrument's first row: the first minute ends at
            // 60, the tenth at 600.
            sqlite3_bind_int64(minute, 6, (m + 1) * 60);
            sqlite3_step(minute);
            sqlite3_reset(minute);
            // The running min, max and total restart at the first minute of each clock hour, or at
            // the very first row if the start falls mid-hour.
            if ((first + m) % 60 == 0 || m == 0) {
                hourLo = lo;
                hourHi = hi;
                hourTotal = 0;
            }
            hourLo = std::min(hourLo, lo);
            hourHi = std::max(hourHi, hi);
            hourTotal += kelvin * 60;
            // The hour row is written at the hour's last minute, when the next minute begins a new
            // hour; its key is (first + m) / 60.
            if ((first + m + 1) % 60 == 0) {
                sqlite3_bind_int64(hour, 1, n);
                sqlite3_bind_int64(hour, 2, (first + m) / 60);
                sqlite3_bind_double(hour, 3, hourLo);
                sqlite3_bind_double(hour, 4, hourHi);
                sqlite3_bind_double(hour, 5, hourTotal);
                sqlite3_step(hour);
                sqlite3_reset(hour);
            }
        }
    }
    sqlite3_finalize(minute);
    sqlite3_finalize(hour);
    // The checkpoint moves the write-ahead log into the main file and truncates it, so the size
    // that main prints is the store's own.
    const bool ok = exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    // --migrate may stand anywhere among the arguments; removing it leaves the positional ones in
    // order.
    const bool migrate = args.removeAll(QStringLiteral("--migrate")) > 0;
    if (args.isEmpty()) {
        fprintf(stderr, "usage: %s STORE [YEARS] [INSTRUMENTS] [ROUNDS] [--migrate]\n", argv[0]);
        return 2;
    }
    const QString path = args.at(0);
    // A missing or unreadable number reads as 0 and is clamped up to 1; large values are capped at
    // 50 years, 64 instruments and 100 rounds.
    const int years = args.size() > 1 ? qBound(1, args.at(1).toInt(), 50) : 10;
    const int instruments = args.size() > 2 ? qBound(1, args.at(2).toInt(), 64) : 8;
    const int rounds = args.size() > 3 ? qBound(1, args.at(3).toInt(), 100) : 5;

    QElapsedTimer clock;
    clock.start();
    // An existing file is reused as it stands, so YEARS and INSTRUMENTS shape only a newly written
    // store, though the summary still prints the arguments.
    if (!QFileInfo::exists(path) && !writeStore(path, years, instruments))
        return 1;
    printf("store: %s, %.1f MiB (written in %.1f s)\n", qPrintable(path), QFileInfo(path).size() / 1048576.0,
           clock.elapsed() / 1000.0);
    if (migrate) {
        sqlite3 *db = nullptr;
        sqlite3_open(QFile::encodeName(path).constData(), &db);
        // The hour rows and their meta key go, so the writer's open below finds them missing; only
        // that open is timed.
        exec(db, "DELETE FROM hours; DELETE FROM meta WHERE key = 'hours'");
        sqlite3_close(db);
        clock.restart();
        HistoryStore store;
        if (!store.openForWriting(path)) {
            fprintf(stderr, "%s\n", qPrintable(store.error()));
            return 1;
        }
        printf("per-hour rows made from the minutes by a writer's first opening: %.2f s\n", clock.elapsed() / 1000.0);
    }

    QVector<double> times;
    int found = 0;
    // Each round opens its own reader, so the time includes opening the store and listing the
    // instruments as well as the search.
    for (int round = 0; round < rounds; ++round) {
        clock.restart();
        HistoryStore store;
        if (!store.openForReading(path)) {
            fprintf(stderr, "%s\n", qPrintable(store.error()));
            return 1;
        }
        found = 0;
        for (const QString &instrument : store.instruments()) {
            QVector<Cooldown> runs;
            // The range from 0 to the largest qint64 takes in every row.
            if (!findCooldowns(&store, instrument, 0, std::numeric_limits<qint64>::max(), CooldownOptions(), &runs)) {
                fprintf(stderr, "%s\n", qPrintable(store.error()));
                return 1;
            }
            // found is reset each round, so the printed count is the last round's.
            found += int(runs.size());
        }
        times.append(clock.elapsed() / 1000.0);
    }
    // After sorting, index size/2 is the median: the third of 5 rounds, the upper middle one of 4.
    // first and last give the spread.
    std::sort(times.begin(), times.end());
    printf("cool-downs and warm-ups of %d instruments over %d years: %d found; %.3f s (median of %d, %.3f-%.3f)\n",
           instruments, years, found, times.at(times.size() / 2), rounds, times.first(), times.last());
    return 0;
}
