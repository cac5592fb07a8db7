// Cool-downs found in stores written with made-up times: a cryostat's week
// as exponential cool-downs of known time constant (so that the time of each
// mark is known to the second), a stall, a warm-up and a cool-down still under
// way; the list as frostgauge-cli cooldowns gives it, and its refusals.

#include "history/cooldown-estimate.h"
#include "history/cooldowns.h"
#include "history/history-store.h"
#include "history/history-time.h"
#include "support/cli-run.h"
#include "support/free-port.h"
#include "support/headless-browser.h"
#include "support/monitor-run.h"
#include "support/test-files.h"
#include "support/test-main.h"

#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <functional>
#include <limits>
#include <sqlite3.h>

namespace {

constexpr qint64 HourMs = 3600 * 1000;
constexpr double Room = 295;
constexpr double Floor = 4.0;  // what the cold stage settles at
constexpr double TauHours = 1; // the cool-downs' time constant
constexpr double StallAt = 40; // the second cool-down holds here
constexpr double StallHours = 4;

// When an exponential cool-down from Room to Floor that began at startMs passes kelvin.
qint64 passes(qint64 startMs, double kelvin)
{
    return startMs + qint64(TauHours * HourMs * std::log((Room - Floor) / (kelvin - Floor)));
}

// The made-up week, one reading a second: what the store holds and when
// each part began.
struct Week {
    qint64 firstCool = 0;
    qint64 warmUp = 0; // the ramp from the cold plateau
    qint64 secondCool = 0;
    qint64 stallFrom = 0; // the second cool-down's hold at StallAt
    qint64 thirdCool = 0;
    qint64 end = 0;
};

// The week up to stopMs (the whole of it by default): a store as it stands then.
Week writeWeek(HistoryStore *store, const QString &instrument, qint64 stopMs = std::numeric_limits<qint64>::max())
{
    Week week;
    qint64 t0 = 0;
    parseHistoryTime(QStringLiteral("2026-11-02T06:00:00.000Z"), &t0);
    t0 += 17; // not on a whole second
    qint64 t = t0;
    const auto add = [&](qint64 durationMs, const std::function<double(double hours)> &kelvin) {
        for (qint64 at = 0; at < durationMs && t + at < stopMs; at += 1000) {
            store->addReading(instrument, t + at, kelvin(double(at) / HourMs));
            if ((t + at) % HourMs < 1000)
                store->commit(); // an hour a batch, as a monitor would in many more
        }
        t += durationMs;
    };
    const auto cool = [](double hours) { return Floor + (Room - Floor) * std::exp(-hours / TauHours); };
    add(3 * HourMs, [](double) { return Room; });
    week.firstCool = t;
    add(10 * HourMs, cool);
    add(14 * HourMs, [](double) { return Floor; });
    week.warmUp = t;
    add(10 * HourMs, [](double hours) { return Floor + (Room - Floor) * hours / 10; });
    add(3 * HourMs, [](double) { return Room; });
    week.secondCool = t;
    // Down to the stall on the usual curve, held there, then on down.
    const double toStall = TauHours * std::log((Room - Floor) / (StallAt - Floor));
    add(qint64(toStall * HourMs), cool);
    week.stallFrom = t;
    add(qint64(StallHours * HourMs), [](double) { return StallAt; });
    add(10 * HourMs,
        [toStall](double hours) { return Floor + (Room - Floor) * std::exp(-(hours + toStall) / TauHours); });
    add(13 * HourMs, [](double) { return Floor; });
    add(2 * HourMs, [](double hours) { return Floor + (Room - Floor) * hours / 2; });
    add(2 * HourMs, [](double) { return Room; });
    week.thirdCool = t;
    add(2 * HourMs, cool);
    week.end = t;
    return week;
}

} // namespace

class CooldownsTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    QString path;
    Week week;

private slots:
    void initTestCase()
    {
        path = dir.filePath("week.db");
        HistoryStore store;
        QVERIFY(store.openForWriting(path));
        week = writeWeek(&store, "cryo");
        // A note during the first cool-down, one on the monitor itself during
        // the warm-up, and one in no cool-down or warm-up at all.
        store.addEvent("cryo", week.firstCool + 2 * HourMs, EventKind::Note, "LN2 refilled", "ana");
        store.addEvent(QString(), week.warmUp + HourMs, EventKind::Note, "sample out", "ben");
        store.addEvent("cryo", week.firstCool - 2 * HourMs, EventKind::Note, "pumping", "ana");
        store.addReading("pressure", week.firstCool, 1e-6);
        store.setUnit("pressure", "mbar");
        QVERIFY(store.commit());
    }

    // The marks to the second the curve gives, the ends, the stall, the
    // warm-up, the comparison with the one before and the one under way.
    void foundInTheStore()
    {
        HistoryStore store;
        QVERIFY(store.openForReading(path));
        QVector<Cooldown> found;
        QVERIFY(findCooldowns(&store, "cryo", 0, std::numeric_limits<qint64>::max(), CooldownOptions(), &found));
        QStringList kinds;
        for (const Cooldown &run : found)
            kinds << (run.kind == Cooldown::CoolDown ? "cool-down" : "warm-up") + QString(run.ongoing() ? "+" : "");
        QCOMPARE(kinds, QStringList({"cool-down", "warm-up", "cool-down", "warm-up", "cool-down+"}));

        const Cooldown &first = found.at(0);
        QVERIFY2(qAbs(first.startMs - week.firstCool) <= 10000, qPrintable(isoTime(first.startMs)));
        QCOMPARE(first.startKelvin, Room);
        QVERIFY(qAbs(first.endKelvin - Floor) < 0.01);
        QVERIFY2(qAbs(first.endMs - passes(week.firstCool, Floor + 0.1)) <= 1000, qPrintable(isoTime(first.endMs)));
        QCOMPARE(first.marks.size(), 3);
        for (const CooldownMark &mark : first.marks) {
            QVERIFY2(qAbs(mark.timeMs - passes(week.firstCool, mark.kelvin)) <= 1000,
                     qPrintable(QStringLiteral("%1 K at %2, the curve says %3")
                                    .arg(mark.kelvin)
                                    .arg(isoTime(mark.timeMs), isoTime(passes(week.firstCool, mark.kelvin)))));
            QCOMPARE(mark.medianSeconds, -1.0); // none before
        }
        QCOMPARE(first.stallStartMs, qint64(-1));
        QCOMPARE(first.notes.size(), 1);
        QCOMPARE(first.notes.at(0).detail, QStringLiteral("LN2 refilled"));

        const Cooldown &warmUp = found.at(1);
        QVERIFY2(qAbs(warmUp.startMs - week.warmUp) <= 5 * 60000, qPrintable(isoTime(warmUp.startMs)));
        const qint64 warm = week.warmUp + qint64((200 - Floor) / (Room - Floor) * 10 * HourMs);
        QVERIFY2(qAbs(warmUp.endMs - warm) <= 1000, qPrintable(isoTime(warmUp.endMs)));
        QCOMPARE(warmUp.notes.size(), 1);
        QCOMPARE(warmUp.notes.at(0).detail, QStringLiteral("sample out"));

        // The second holds at 40 K, far above the first's plateau: a stall;
        // its 77 K mark compares with the first's.
        const Cooldown &second = found.at(2);
        QVERIFY(qAbs(second.startMs - week.secondCool) <= 10000);
        QVERIFY2(second.stallStartMs >= 0, "no stall found");
        QVERIFY(qAbs(second.stallKelvin - StallAt) < 1);
        QVERIFY2(qAbs(second.stallStartMs - week.stallFrom) <= HourMs, qPrintable(isoTime(second.stallStartMs)));
        QVERIFY(second.stallMs >= 3 * HourMs);
        QCOMPARE(second.marks.at(0).medianSeconds, first.marks.at(0).seconds);
        QVERIFY(qAbs(second.marks.at(0).seconds - first.marks.at(0).seconds) <= 2);
        // Its 10 K came the stall's four hours later than the first's.
        QVERIFY(qAbs(second.marks.at(1).seconds - first.marks.at(1).seconds - StallHours * 3600) <= 2);

        // Under way: 77 K passed, 10 K not yet.
        const Cooldown &third = found.at(4);
        QVERIFY(third.ongoing());
        QVERIFY(qAbs(third.marks.at(0).timeMs - passes(week.thirdCool, 77)) <= 1000);
        QCOMPARE(third.marks.at(1).timeMs, qint64(-1));
    }

    // The estimate during the last cool-down: none in its first minutes (its
    // pace is not known), then from the two before: 77 K to the second, as
    // both earlier ones took the same time; 10 K within the range the first
    // (3.9 h) and the stalled second (7.9 h) give.
    void estimatedDuringACoolDown()
    {
        // The store as it stood at a moment of the last cool-down.
        const auto estimateAt = [&](qint64 nowMs, CooldownEstimate *estimate) {
            const QString copy = dir.filePath(QStringLiteral("until-%1.db").arg(nowMs));
            HistoryStore store;
            if (!store.openForWriting(copy))
                return false;
            writeWeek(&store, "cryo", nowMs + 1);
            const double kelvin =
                Floor + (Room - Floor) * std::exp(-double(nowMs - week.thirdCool) / HourMs / TauHours);
            return store.commit() && estimateCooldown(&store, "cryo", nowMs, kelvin, CooldownOptions(), estimate);
        };
        // 25 minutes in: below 200 K (196 K), a cool-down, its pace not known yet.
        CooldownEstimate early;
        QVERIFY(estimateAt(week.thirdCool + 25 * 60000, &early));
        QVERIFY(early.cooling);
        QCOMPARE(early.marks.size(), 3);
        for (const MarkEstimate &mark : early.marks) {
            QCOMPARE(mark.estimateMs, qint64(-1));
            QCOMPARE(mark.why, QStringLiteral("no estimate until the cool-down is below 169.3 K (a quarter of the way "
                                              "from the warm threshold to 77 K): its pace is not known before"));
        }
        // 45 minutes in (141 K): from the two before.
        CooldownEstimate later;
        QVERIFY(estimateAt(week.thirdCool + 45 * 60000, &later));
        const MarkEstimate &nitrogen = later.marks.at(0);
        QVERIFY2(qAbs(nitrogen.estimateMs - passes(week.thirdCool, 77)) <= 30000,
                 qPrintable(isoTime(nitrogen.estimateMs)));
        QVERIFY(nitrogen.earliestMs <= nitrogen.estimateMs && nitrogen.estimateMs <= nitrogen.latestMs);
        const MarkEstimate &ten = later.marks.at(1);
        QVERIFY(ten.earliestMs <= passes(week.thirdCool, 10) + 30000);
        QVERIFY(ten.latestMs >= passes(week.thirdCool, 10) + qint64(StallHours * HourMs) - 30000);
        QVERIFY(ten.earliestMs < ten.estimateMs && ten.estimateMs < ten.latestMs);
        QVERIFY(ten.why.isEmpty());
        const QJsonObject json = later.toJson();
        QCOMPARE(json["cooling"].toBool(), true);
        QCOMPARE(json["model"].toString(), CooldownEstimate::model());
        QCOMPARE(json["marks"].toArray().at(0)["estimate"].toString(), isoTime(nitrogen.estimateMs));

        HistoryStore store;
        QVERIFY(store.openForReading(path));
        // Nothing under way: nothing to estimate.
        CooldownEstimate cold;
        QVERIFY(estimateCooldown(&store, "cryo", week.warmUp - HourMs, Floor, CooldownOptions(), &cold));
        QVERIFY(!cold.cooling);
        QCOMPARE(cold.toJson(), (QJsonObject{{"cooling", false}}));
        // The first cool-down of all has no earlier ones to go by.
        CooldownEstimate first;
        const qint64 inFirst = week.firstCool + 40 * 60000;
        QVERIFY(estimateCooldown(&store, "cryo", inFirst, 140, CooldownOptions(), &first));
        QVERIFY(first.cooling);
        QCOMPARE(first.marks.at(0).why,
                 QStringLiteral("no estimate: fewer than 2 earlier cool-downs of cryo reached 77 K"));
    }

    // A range cut before the week's end, and a threshold nothing reaches.
    // Values no thermometer gives (stores from before the value checks hold
    // them) and a block stamped a year ahead change nothing that is found:
    // they are left out and counted, by the search and by the command line.
    void impossibleValuesLeftOut_data()
    {
        QTest::addColumn<QString>("hostile");
        QTest::addColumn<qint64>("impossible");
        QTest::addColumn<qint64>("ahead");
        QTest::newRow("a denormal") << "denormal" << qint64(1) << qint64(0);
        QTest::newRow("minus 1e308") << "huge" << qint64(1) << qint64(0);
        QTest::newRow("NaN as text") << "text" << qint64(1) << qint64(0);
        QTest::newRow("infinite") << "infinite" << qint64(1) << qint64(0);
        QTest::newRow("a year ahead") << "ahead" << qint64(0) << qint64(600);
    }
    void impossibleValuesLeftOut()
    {
        QFETCH(QString, hostile);
        QFETCH(qint64, impossible);
        QFETCH(qint64, ahead);
        const QString copy = dir.filePath("hostile.db");
        QFile::remove(copy);
        QVERIFY(QFile::copy(path, copy));
        // In the first cool-down's warm start and in its cold plateau.
        const qint64 warm = week.firstCool - HourMs / 2;
        const qint64 cold = week.firstCool + 12 * HourMs;
        {
            HistoryStore store;
            QVERIFY(store.openForWriting(copy));
            if (hostile == "denormal") {
                store.addReading("cryo", cold + 500, 4.9e-324);
            } else if (hostile == "huge") {
                store.addReading("cryo", warm + 500, -1e308);
            } else if (hostile == "infinite") {
                store.addReading("cryo", cold + 500, std::numeric_limits<double>::infinity());
            } else if (hostile == "ahead") {
                const qint64 later = QDateTime::currentMSecsSinceEpoch() + 365LL * 24 * HourMs;
                for (int i = 0; i < 600; ++i)
                    store.addReading("cryo", later + i * 1000LL, i < 300 ? Room : 4.2);
            }
            QVERIFY(store.commit());
        }
        if (hostile == "text") {
            // As another program could have written it: a reading and its hour.
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(copy).constData(), &db), SQLITE_OK);
            const QByteArray sql =
                QStringLiteral("UPDATE readings SET kelvin = 'NaN' WHERE time_ms = (SELECT min(time_ms) "
                               "FROM readings WHERE time_ms >= %1); UPDATE hours SET lo = 'NaN' "
                               "WHERE hour = %2")
                    .arg(warm)
                    .arg(warm / HourMs)
                    .toUtf8();
            QCOMPARE(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        const auto runs = [](const QString &file, CooldownSkips *skipped) {
            HistoryStore store;
            QVector<Cooldown> found;
            QStringList said;
            if (!store.openForReading(file)
                || !findCooldowns(&store, "cryo", 0, std::numeric_limits<qint64>::max(), CooldownOptions(), &found,
                                  skipped))
                return QStringList{store.error()};
            for (const Cooldown &run : found)
                said << QStringLiteral("%1 %2 %3 %4 %5")
                            .arg(run.kind == Cooldown::CoolDown ? "cool-down" : "warm-up", isoTime(run.startMs),
                                 isoTime(run.endMs))
                            .arg(run.startKelvin)
                            .arg(run.endKelvin);
            return said;
        };
        CooldownSkips clean;
        CooldownSkips skipped;
        QCOMPARE(runs(copy, &skipped), runs(path, &clean));
        QVERIFY(!clean.any());
        QCOMPARE(skipped.impossible, impossible);
        QCOMPARE(skipped.ahead, ahead);
        const CliRun listed = runCli({"cooldowns", copy, "--instrument", "cryo"});
        QCOMPARE(listed.code, 0);
        // (The bound of "ahead" is the command's own now plus a day.)
        const QString said = skipped.text().section(QStringLiteral(" after "), 0, 0);
        QVERIFY2(listed.out.contains("cryo: " + said), qPrintable(listed.out));
        const CliRun json = runCli({"cooldowns", copy, "--instrument", "cryo", "--json"});
        QCOMPARE(json.code, 0);
        QVERIFY(QJsonDocument::fromJson(json.out.toUtf8()).isArray());
        QVERIFY2(json.err.contains(said), qPrintable(json.err));
    }

    void rangesAndThresholds()
    {
        HistoryStore store;
        QVERIFY(store.openForReading(path));
        QVector<Cooldown> found;
        QVERIFY(findCooldowns(&store, "cryo", 0, week.warmUp - 1, CooldownOptions(), &found));
        QCOMPARE(found.size(), 1);
        CooldownOptions hot;
        hot.warmKelvin = 400;
        QVERIFY(findCooldowns(&store, "cryo", 0, std::numeric_limits<qint64>::max(), hot, &found));
        QVERIFY(found.isEmpty());
        QVERIFY(findCooldowns(&store, "nothing", 0, std::numeric_limits<qint64>::max(), CooldownOptions(), &found));
        QVERIFY(found.isEmpty());
    }

    // A store written before the per-hour rows: read from its minutes until a
    // writer of this version opens it and adds them; the same cool-downs either way.
    void storesFromBeforeTheHourlyRows()
    {
        const QString old = dir.filePath("old.db");
        QVERIFY(QFile::copy(path, old));
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(old).constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "DROP TABLE hours; DELETE FROM meta WHERE key = 'hours'", nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_close(db);
        const auto starts = [&](bool write) {
            HistoryStore store;
            QStringList result;
            QVector<Cooldown> found;
            if ((write ? store.openForWriting(old) : store.openForReading(old))
                && findCooldowns(&store, "cryo", 0, std::numeric_limits<qint64>::max(), CooldownOptions(), &found)) {
                for (const Cooldown &run : found)
                    result << isoTime(run.startMs) + " " + isoTime(run.endMs);
            }
            return result;
        };
        HistoryStore reference;
        QVERIFY(reference.openForReading(path));
        QVector<Cooldown> wanted;
        QVERIFY(findCooldowns(&reference, "cryo", 0, std::numeric_limits<qint64>::max(), CooldownOptions(), &wanted));
        QStringList expected;
        for (const Cooldown &run : wanted)
            expected << isoTime(run.startMs) + " " + isoTime(run.endMs);
        QCOMPARE(starts(false), expected);
        QCOMPARE(starts(true), expected);
        QCOMPARE(starts(false), expected);
        HistoryStore reopened;
        QVERIFY(reopened.openForReading(old));
        QCOMPARE(reopened.meta("hours"), QStringLiteral("1"));
    }

    void listedByTheCommandLine()
    {
        const CliRun text = runCli({"cooldowns", path});
        QVERIFY2(text.code == 0, qPrintable(text.err));
        const QStringList lines = text.out.split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.at(0).startsWith(QStringLiteral("cryo cool-down from %1 (295.0 K) to ").arg(isoTime([&] {
            HistoryStore store;
            QVector<Cooldown> found;
            store.openForReading(path);
            findCooldowns(&store, "cryo", 0, std::numeric_limits<qint64>::max(), CooldownOptions(), &found);
            return found.at(0).startMs;
        }()))),
                 qPrintable(text.out));
        QVERIFY2(lines.at(1).startsWith("  77.0 K after 83 min; 10.0 K after 3.9 h; 4.200 K after 7.3 h"),
                 qPrintable(lines.at(1)));
        QVERIFY(text.out.contains(QRegularExpression("  stalled at 40.0 K for [3-5]\\.\\d h from ")));
        QVERIFY(text.out.contains(QRegularExpression("10.0 K after 7.9 h \\(median before: 3.9 h, \\+10[0-9]%\\)")));
        QVERIFY(
            text.out.contains(QStringLiteral("  note %1 ana: LN2 refilled").arg(isoTime(week.firstCool + 2 * HourMs))));
        QVERIFY(text.out.contains("going on (lowest so far "));
        QVERIFY(!text.out.contains("pressure"));
        // A range without any says so in words.
        const CliRun none = runCli({"cooldowns", path, "--to", QString::number(week.firstCool - HourMs)});
        QCOMPARE(none.code, 0);
        QCOMPARE(none.out, QStringLiteral("cryo: no cool-down or warm-up (a cool-down starts above 200 K and ends at "
                                          "its lowest plateau)\n"));

        const CliRun json = runCli({"cooldowns", path, "--instrument", "cryo", "--json"});
        QCOMPARE(json.code, 0);
        const QJsonArray list = QJsonDocument::fromJson(json.out.toUtf8()).array();
        QCOMPARE(list.size(), 5);
        QCOMPARE(list.at(1)["kind"].toString(), QStringLiteral("warm-up"));
        QCOMPARE(list.at(4)["ongoing"].toBool(), true);
        QVERIFY(list.at(4)["end"].isNull());
        const QJsonObject mark = list.at(2)["marks"].toArray().at(0).toObject();
        QCOMPARE(mark["kelvin"].toDouble(), 77.0);
        QVERIFY(qAbs(mark["seconds"].toDouble() - mark["median_seconds"].toDouble()) <= 2);
        QCOMPARE(list.at(2)["stall"]["kelvin"].toDouble(), StallAt);

        const CliRun csv = runCli({"cooldowns", path, "--csv", "--marks", "100,20"});
        QCOMPARE(csv.code, 0);
        const QStringList rows = csv.out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(rows.at(0),
                 QStringLiteral("instrument,kind,start,end,start_K,end_K,to_100K_s,median_to_100K_s,to_20K_s,"
                                "median_to_20K_s,stall_start,stall_K,stall_s,notes"));
        QCOMPARE(rows.size(), 6);
        QVERIFY(rows.at(1).endsWith(",LN2 refilled"));
    }

    // plot --cooldowns: the latest over the ones before, to an image; and its refusals.
    void overlaidInAPlot()
    {
        const QString png = dir.filePath("cooldowns.png");
        const CliRun run = runCli({"plot", path, "--cooldowns", "5", "-o", png, "--size", "1200x700"});
        QVERIFY2(run.code == 0, qPrintable(run.err));
        const QImage image(png);
        QCOMPARE(image.size(), QSize(1200, 700));
        if (!qEnvironmentVariableIsEmpty("FROSTGAUGE_SCREENSHOTS"))
            image.save(qEnvironmentVariable("FROSTGAUGE_SCREENSHOTS") + "/plot-cooldowns.png");
        // The latest, bold and blue, and the earlier ones in their colours
        // (drawn smooth: near the colour counts).
        const auto near = [](QRgb pixel, QRgb colour) {
            return qAbs(qRed(pixel) - qRed(colour)) + qAbs(qGreen(pixel) - qGreen(colour))
                       + qAbs(qBlue(pixel) - qBlue(colour))
                   < 60;
        };
        int latest = 0;
        int earlier = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                latest += near(pixel, qRgb(0x1f, 0x77, 0xb4));
                earlier += near(pixel, qRgb(0xff, 0x7f, 0x0e)) || near(pixel, qRgb(0x2c, 0xa0, 0x2c));
            }
        }
        QVERIFY2(latest > 300 && earlier > 300, qPrintable(QStringLiteral("%1 %2").arg(latest).arg(earlier)));

        const CliRun many = runCli({"plot", path, "--cooldowns", "50", "-o", png});
        QCOMPARE(many.code, 2);
        QVERIFY(many.err.contains("--cooldowns takes how many earlier cool-downs to draw, 0 to 20"));
        const CliRun log = runCli({"plot", path, "--cooldowns", "2", "--linear", "-o", png});
        QCOMPARE(log.code, 2);
        QVERIFY(log.err.contains("no --from, --to, --log or --linear with it"));
        const CliRun pressure = runCli({"plot", path, "--cooldowns", "2", "--instrument", "pressure", "-o", png});
        QCOMPARE(pressure.code, 2);
        QVERIFY(pressure.err.contains("pressure is not a temperature in kelvin"));
    }

    // The dashboard's chart page: "Cool-downs" lays the latest over the ones
    // before it, as the API gives them; and the API's refusals.
    void comparedOnTheDashboard()
    {
        const QString copy = dir.filePath("dashboard.db");
        QFile::remove(copy);
        QVERIFY(QFile::copy(path, copy));
        const quint16 port = freePort();
        MonitorRun monitor;
        QVERIFY(monitor.start(writeTestFile(dir, "dashboard.conf",
                                            "[store]\npath=" + QFile::encodeName(copy) + "\n[instrument/cryo]\nport="
                                                + QFile::encodeName(dir.filePath("no-tty"))
                                                + "\n[http]\nlisten=127.0.0.1:" + QByteArray::number(port) + "\n")));
        QVERIFY(monitor.waitForLog("http: serving"));
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        const auto get = [&](const QString &what) {
            QProcess curl;
            curl.start("curl", {"-s", "--max-time", "10", "-w", "\n%{http_code}", base + what});
            curl.waitForFinished(limitMs());
            return QString::fromUtf8(curl.readAllStandardOutput());
        };
        const QString two = get("/api/cooldowns?instrument=cryo&previous=1");
        QVERIFY2(two.endsWith("\n200"), qPrintable(two));
        const QJsonArray runs = QJsonDocument::fromJson(two.section('\n', 0, 0).toUtf8())["cooldowns"].toArray();
        QCOMPARE(runs.size(), 2);
        QCOMPARE(runs.at(1)["ongoing"].toBool(), true);
        QVERIFY(runs.at(0)["points"].toArray().size() > 100);
        QVERIFY(runs.at(0)["points"].toArray().at(0).toArray().at(0).toDouble() < 0.02); // the first whole minute
        QVERIFY(get("/api/cooldowns?instrument=cryo&previous=99")
                    .startsWith("previous: takes a whole number from 0 to 20"));
        QVERIFY(get("/api/cooldowns").startsWith("instrument: is missing"));

        if (HeadlessBrowser::available()) {
            HeadlessBrowser browser;
            QVERIFY(browser.start(dir.filePath("chromium")));
            QVERIFY(browser.open(base + "/instrument/cryo"));
            browser.evaluate("document.getElementById('cooldowns').click()");
            QVERIFY2(browser.waitFor("cooldownChart && cooldownChart.getLabels().length === 4"),
                     qPrintable(browser.lastSeen()));
            QCOMPARE(browser.evaluate("cooldownChart.getOption('logscale')").toBool(), true);
            const QString list = browser.evaluate("document.getElementById('cooldowns-list').textContent").toString();
            QVERIFY2(list.contains("77 K after 1.4 h") && list.contains("(median before 1.4 h)")
                         && list.contains(", under way"),
                     qPrintable(list));
            browser.evaluate("document.getElementById('cooldowns-section').scrollIntoView()");
            browser.keepScreenshot("screenshot-dashboard-cooldowns.png");
        }
        QVERIFY(!monitor.stop().startsWith("exit"));
    }

    void refusedArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("no store") << QStringList{"cooldowns"} << "cooldowns needs one STORE";
        QTest::newRow("both formats") << QStringList{"cooldowns", "STORE", "--csv", "--json"}
                                      << "give --csv or --json, not both";
        QTest::newRow("a mark above warm") << QStringList{"cooldowns", "STORE", "--marks", "77,250"}
                                           << "--marks takes kelvin above 0 and below the warm threshold (200 K): 250 "
                                              "is not one";
        QTest::newRow("a mark that is no number")
            << QStringList{"cooldowns", "STORE", "--marks", "LN2"} << "LN2 is not one";
        QTest::newRow("warm below 1 K") << QStringList{"cooldowns", "STORE", "--warm", "0.5"}
                                        << "--warm takes kelvin above 1 and up to 2000";
        QTest::newRow("no stall") << QStringList{"cooldowns", "STORE", "--stall", "0"}
                                  << "--stall takes hours, from 0.02 to 720";
        QTest::newRow("compare with none") << QStringList{"cooldowns", "STORE", "--compare", "0"}
                                           << "--compare takes a whole number of earlier cool-downs, 1 to 100";
        QTest::newRow("a pressure") << QStringList{"cooldowns", "STORE", "--instrument", "pressure"}
                                    << "pressure is not a temperature in kelvin";
        QTest::newRow("an unknown instrument")
            << QStringList{"cooldowns", "STORE", "--instrument", "cryo9"} << "no instrument cryo9";
        QTest::newRow("no such store") << QStringList{"cooldowns", "/nonexistent/week.db"} << "/nonexistent/week.db";
    }

    void refusedArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        arguments.replaceInStrings(QStringLiteral("STORE"), path);
        const CliRun run = runCli(arguments);
        QCOMPARE(run.code, 2);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        QVERIFY(run.out.isEmpty());
    }
};

FROSTGAUGE_TEST_MAIN(CooldownsTest)
#include "test-cooldowns.moc"
