// Notes and acknowledged alarms: frostgauge-cli note into a store the monitor
// is writing at full speed and through the monitor's web API with a login,
// each writer's notes in the others' views, hostile notes refused, and an
// alarm acknowledged over HTTP and from the command line. (That an
// acknowledgement stops the command's repeats is shown in process, with a
// made-up clock.)

#include "history/history-store.h"
#include "support/cli-run.h"
#include "support/free-port.h"
#include "support/headless-browser.h"
#include "support/monitor-run.h"
#include "support/simulator-process.h"
#include "support/test-files.h"
#include "support/test-main.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

// Tests notes and alarm acknowledgements end to end, running the monitor, frostgauge-cli, curl
// and, when installed, a headless Chromium as separate processes. request sends one HTTP request
// through curl and splits its output into body and status. notesIn reopens the store and lists its
// notes as instrument|detail|author. Each test gets a fresh directory and a simulator from init,
// writes monitor.conf with config, and takes its logins from users, which has the monitor hash the
// password s3cret-pw for ana. The checks cover three views of the same state: the monitor's log,
// its HTTP API, and the store read back after the monitor stops.
struct Answer {
    int status = 0;
    QByteArray body;
};

// curl, as a script or a browser would ask.
Answer request(const QString &url, const QStringList &extra)
{
    QProcess curl;
    // -s hides progress and --max-time 10 limits each request. -w adds a newline and the status
    // code after the body, so a reply "created" with status 201 comes out as "created\n201".
    curl.start("curl", QStringList{"-s", "--max-time", "10", "-w", "\n%{http_code}"} + extra + QStringList{url});
    curl.waitForFinished(limitMs());
    const QByteArray out = curl.readAllStandardOutput();
    // The output is cut at the last newline, so "created\n201" gives status 201 and body
    // "created", and any newlines inside the body stay in it. When no answer comes, curl writes
    // 000 and the status is 0.
    const int cut = out.lastIndexOf('\n');
    return {out.mid(cut + 1).toInt(), out.left(cut)};
}

// Opens the store for reading and lists every note event, for any instrument and any time, as
// instrument|detail|author. A store that cannot be opened or read yields an empty list, which the
// tests also count as no notes.
QStringList notesIn(const QString &path)
{
    HistoryStore store;
    QStringList result;
    QVector<StoredEvent> events;
    if (store.openForReading(path) && store.events(QString(), 0, std::numeric_limits<qint64>::max(), &events)) {
        for (const StoredEvent &event : qAsConst(events)) {
            if (event.kind == EventKind::Note)
                result << QStringLiteral("%1|%2|%3").arg(event.instrument, event.detail, event.author);
        }
    }
    return result;
}

} // namespace

class NotesTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<SimulatorProcess> sim;

    QString path(const QString &name) const { return dir->filePath(name); }

    // Runs the monitor with --hash-password ana and feeds the password on standard input, closing
    // it so the input ends. Whatever the monitor prints is written to the users file, and that
    // file's path is returned.
    QString users()
    {
        QProcess hash;
        hash.start(QStringLiteral(FROSTGAUGE_MONITOR_EXECUTABLE), {"--hash-password", "ana"});
        hash.write("s3cret-pw\n");
        hash.closeWriteChannel();
        hash.waitForFinished(limitMs());
        return writeTestFile(*dir, "users", hash.readAllStandardOutput());
    }

    // alarm is appended straight after http, so it must start with its own section header, and a
    // non-empty http must end with a newline.
    QString config(quint16 port, const QByteArray &http, const QByteArray &alarm = {})
    {
        return writeTestFile(*dir, "monitor.conf",
                             "[store]\npath=" + QFile::encodeName(path("store.db"))
                                 + "\n[instrument/cryo]\nport=" + QFile::encodeName(path("tty"))
                                 + "\n[http]\nlisten=127.0.0.1:" + QByteArray::number(port) + "\n" + http + alarm);
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        // The fastest output the instrument has: ten readings a second.
        const QString state = writeTestFile(*dir, "state.json", "{\"rs232:period\": 100}");
        sim = std::make_unique<SimulatorProcess>(QStringList{"--link", path("tty"), "--state", state});
        QVERIFY(sim->started());
    }

    void cleanup()
    {
        sim.reset();
        dir.reset();
    }

    void badNotes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << QStringList{"STORE", ""} << "a note needs some text";
        QTest::newRow("blank") << QStringList{"STORE", "  \t "} << "a note needs some text";
        // 1001 ASCII letters, one byte over the limit.
        QTest::newRow("over the bound") << QStringList{"STORE", QString(1001, 'a')} << "at most 1000 bytes";
        // 501 characters but 1002 bytes, since é takes two bytes in UTF-8; the limit counts bytes,
        // not characters.
        QTest::newRow("bound in UTF-8") << QStringList{"STORE", QString(501, QChar(0x00e9))} << "this one has 1002";
        // \x1b is the escape that starts a terminal colour sequence, and the message names it as
        // U+001b.
        QTest::newRow("control character") << QStringList{"STORE", "a\x1b[31mred"} << "control characters (U+001b)";
        QTest::newRow("before 1970") << QStringList{"STORE", "--at", "1969-12-31T23:00:00Z", "x"}
                                     << "--at takes a time";
        QTest::newRow("ahead of now") << QStringList{"STORE", "--at", "2999-01-01T00:00:00Z", "x"}
                                      << "may not lie ahead of now";
        // The message lists the store's instruments, which is why badNotes puts one cryo reading
        // in first.
        QTest::newRow("unknown instrument")
            << QStringList{"STORE", "--instrument", "cryo9", "x"} << "no instrument cryo9 in this store (it has: cryo)";
        // monitor.conf exists but is a text file, so it is refused as not a store rather than as
        // missing.
        QTest::newRow("not a store") << QStringList{"monitor.conf", "x"} << "is not a Frostgauge history store";
        QTest::newRow("no store") << QStringList{"absent.db", "x"} << "absent.db: no such file";
        // A note can also go to a monitor's address. A password inside the URL is refused. With
        // the URL clean and FROSTGAUGE_PASSWORD set empty by badNotes, the command has no password
        // to use.
        QTest::newRow("address with a password")
            << QStringList{"http://ana:pw@127.0.0.1:1", "x"} << "without a password in it";
        QTest::newRow("no password") << QStringList{"http://127.0.0.1:1", "x"} << "no password for";
    }

    // Each refused with its reason, and the store left as it was.
    void badNotes()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        {
            // The store exists with one cryo reading from a second ago, so only the argument under
            // test can be at fault.
            HistoryStore store;
            QVERIFY(store.openForWriting(path("store.db")));
            store.addReading("cryo", QDateTime::currentMSecsSinceEpoch() - 1000, 4.2);
            QVERIFY(store.commit());
        }
        // Gives the "not a store" row a file that exists but is not a store.
        writeTestFile(*dir, "monitor.conf", "[store]\n");
        // Each argument that is exactly STORE becomes the store's path; the ^ and $ anchors leave
        // any longer text that contains STORE alone.
        arguments.replaceInStrings(QRegularExpression("^STORE$"), path("store.db"));
        const CliRun run = runCli(QStringList{"note"} + arguments, {{"FROSTGAUGE_PASSWORD", ""}}, dir->path());
        // Any refusal passes whether the CLI exits with 2 or 1; what matters is the reason in its
        // error output.
        QVERIFY2(run.code == 2 || run.code == 1, qPrintable(run.err));
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        // Nothing was written: the store still holds no note.
        QVERIFY(notesIn(path("store.db")).isEmpty());
    }

    // store confirm-clock: a hold the monitor left is confirmed once, with the
    // person's name; anything else is refused with why, the store unchanged.
    void confirmClock_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("said");
        // Only the held row succeeds. Every other row is refused, with 2 for wrong usage and 1 for
        // a path that is not a usable store.
        QTest::newRow("held") << QStringList{"confirm-clock", "STORE"} << 0
                              << "the time after 2027-01-15T08:00:00.000Z is confirmed";
        QTest::newRow("no subcommand") << QStringList{"STORE"} << 2 << "store takes confirm-clock STORE";
        QTest::newRow("unknown subcommand") << QStringList{"forget", "STORE"} << 2 << "store takes confirm-clock STORE";
        QTest::newRow("two stores") << QStringList{"confirm-clock", "STORE", "STORE"} << 2
                                    << "store takes confirm-clock STORE";
        QTest::newRow("not a store") << QStringList{"confirm-clock", "monitor.conf"} << 1
                                     << "is not a Frostgauge history store";
        QTest::newRow("no store") << QStringList{"confirm-clock", "absent.db"} << 1 << "absent.db: no such file";
    }
    void confirmClock()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        QFETCH(QString, said);
        {
            HistoryStore store;
            QVERIFY(store.openForWriting(path("store.db")));
            store.addReading("cryo", 1800000000000, 4.2);
            // Sets the clock_ahead mark directly, since the held row needs a hold to confirm.
            store.setMeta("clock_ahead", "1800000000000");
            QVERIFY(store.commit());
        }
        writeTestFile(*dir, "monitor.conf", "[store]\n");
        arguments.replaceInStrings(QRegularExpression("^STORE$"), path("store.db"));
        // Counts clock confirmations that carry an author, or returns -1 if the store cannot be
        // read, which fails every comparison below. 1LL << 50 is just a bound far beyond any time
        // in the store.
        const auto confirmations = [&] {
            HistoryStore store;
            QVector<StoredEvent> events;
            if (!store.openForReading(path("store.db")) || !store.events(QString(), 0, 1LL << 50, &events))
                return -1;
            return int(std::count_if(events.cbegin(), events.cend(), [](const StoredEvent &event) {
                return event.kind == EventKind::ClockConfirmed && !event.author.isEmpty();
            }));
        };
        CliRun run = runCli(QStringList{"store"} + arguments, {}, dir->path());
        QVERIFY2(run.code == code, qPrintable(run.err));
        QVERIFY2((run.out + run.err).contains(said), qPrintable(run.out + run.err));
        // One signed confirmation on success, none after any refusal.
        QCOMPARE(confirmations(), code == 0 ? 1 : 0);
        if (code == 0) {
            // Run again, the command still succeeds but says there is nothing to confirm, and the
            // count stays at one.
            run = runCli(QStringList{"store"} + arguments, {}, dir->path());
            QCOMPARE(run.code, 0);
            QVERIFY2(run.out.contains("no clock to confirm"), qPrintable(run.out));
            QCOMPARE(confirmations(), 1);
        }
    }

    // Notes written into the store while the monitor writes ten readings a
    // second all land, no reading is lost, and the monitor passes each on
    // (its log, its event stream); a note through the web API lands as well,
    // and both show in the others' views.
    void notesBesideTheMonitor()
    {
        const quint16 port = freePort();
        MonitorRun monitor;
        // ana can log in; the note sent through the web API below needs her.
        QVERIFY(monitor.start(config(port, "password_file=" + QFile::encodeName(users()) + "\n")));
        QVERIFY(monitor.waitForLog("cryo: connected"));
        // Ten readings first, so the monitor is writing at full speed when the notes arrive.
        QTRY_VERIFY_WITH_TIMEOUT(storedReadings(path("store.db"), "cryo") >= 10, limitMs());
        // Twenty notes written by the CLI straight into the store file while the monitor writes
        // it; each must succeed.
        for (int i = 0; i < 20; ++i) {
            const CliRun run =
                runCli({"note", path("store.db"), "--instrument", "cryo", QStringLiteral("refill %1").arg(i)});
            QVERIFY2(run.code == 0, qPrintable(run.err));
        }
        // Non-ASCII text must come through unchanged, as the log check below shows.
        const CliRun unicode = runCli({"note", path("store.db"), QString::fromUtf8("Probe gewechselt, Kühlung ✓")});
        QCOMPARE(unicode.code, 0);
        // The monitor logs each note another writer put in the store; this waits for at least 20
        // such lines.
        QVERIFY(monitor.waitForLog("cryo: note by ", 20));
        QVERIFY(monitor.waitForLog(QString::fromUtf8("Kühlung ✓")));

        // Through the monitor, with a login; without one nothing changes.
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        // Without a login the note is refused with 401, and the final count of 22 shows it wrote
        // nothing.
        const Answer refused = request(base + "/api/notes", {"-H", "Content-Type: application/json", "-d",
                                                             "{\"text\":\"no login\",\"instrument\":\"cryo\"}"});
        QCOMPARE(refused.status, 401);
        // The CLI takes the password from FROSTGAUGE_PASSWORD, so it is not on the command line.
        const CliRun web = runCli({"note", base, "--instrument", "cryo", "--user", "ana", "compressor restarted"},
                                  {{"FROSTGAUGE_PASSWORD", "s3cret-pw"}});
        QVERIFY2(web.code == 0, qPrintable(web.err));
        // Bad notes through the API: refused with the reason, nothing written.
        for (const QByteArray &body :
             {QByteArray("{\"text\":\"\"}"), QByteArray("{\"text\":\"x\",\"time\":\"2999-01-01T00:00:00Z\"}"),
              QByteArray("{\"text\":\"x\",\"instrument\":\"cryo9\"}"), QByteArray("not json"),
              QByteArray("{\"text\":\"a\\u0001b\"}"), QByteArray("{\"text\":7}"),
              "{\"text\":\"" + QByteArray(1001, 'a') + "\"}"}) {
            // Each bad body gets 400 despite a valid login: an empty text, a time ahead of now, an
            // unknown instrument, text that is not JSON, a control character, a number as text,
            // and 1001 bytes. On failure the message shows the body's first 60 bytes and the
            // answer.
            const Answer answer =
                request(base + "/api/notes",
                        {"-u", "ana:s3cret-pw", "-H", "Content-Type: application/json", "--data-binary", body});
            QVERIFY2(answer.status == 400, qPrintable(body.left(60) + " -> " + answer.body));
        }
        // A wrong password makes the CLI exit with 1 and name the login that was refused.
        const CliRun wrong = runCli({"note", base, "--user", "ana", "x"}, {{"FROSTGAUGE_PASSWORD", "wrong"}});
        QCOMPARE(wrong.code, 1);
        QVERIFY(wrong.err.contains("refused the login of ana"));
        QVERIFY(monitor.waitForLog("cryo: note by ana at "));
        const QJsonArray events =
            QJsonDocument::fromJson(request(base + "/api/events?instrument=cryo", {"-u", "ana:s3cret-pw"}).body)
                .array();
        int notes = 0;
        for (const QJsonValue &event : events)
            notes += event["kind"] == QJsonValue("note") ? 1 : 0;
        // 22 notes: the 20 refills, the Unicode one, and the one sent through the API; the refused
        // ones added none.
        QCOMPARE(notes, 22);
        const QString log = monitor.stop();
        QVERIFY2(!log.startsWith("exit") && !log.startsWith("did not"), qPrintable(log));

        // Read back after the monitor has stopped, the store must agree with the API's count.
        const QStringList stored = notesIn(path("store.db"));
        QCOMPARE(stored.size(), 22);
        // Signed with the login name of whoever ran the command.
        QCOMPARE(stored.filter("cryo|refill 19|").size(), 1);
        // A line ending in | has an empty author, so this shows the CLI signed the note.
        QVERIFY(!stored.filter("cryo|refill 19|").first().endsWith('|'));
        QVERIFY(stored.contains("cryo|compressor restarted|ana"));
        // Every reading from the first on, none lost to the notes' writes.
        HistoryStore store;
        QVERIFY(store.openForReading(path("store.db")));
        // Collects every seq and requires 1, 2, 3 and so on with none missing, so the notes'
        // writes cost no reading.
        QList<qint64> seqs;
        store.readings("cryo", 0, std::numeric_limits<qint64>::max(),
                       [&](const StoredReading &reading) { seqs << reading.seq; });
        std::sort(seqs.begin(), seqs.end());
        QVERIFY(seqs.size() > 20);
        for (int i = 0; i < seqs.size(); ++i)
            QCOMPARE(seqs.at(i), qint64(i + 1));
        // --events --csv exports events with an author column, and the web note appears with ana
        // in it.
        const CliRun exported = runCli({"history", path("store.db"), "--events", "--csv"});
        QVERIFY(exported.out.startsWith("time,instrument,kind,detail,author\n"));
        QVERIFY(exported.out.contains(",cryo,note,compressor restarted,ana\n"));
    }

    // An acknowledgement needs a login and a request from the page's own
    // origin, says who, and reaches the store and the API; a second one is
    // refused with who took it on.
    void acknowledgedAlarm()
    {
        const quint16 port = freePort();
        const QString runs = path("runs");
        MonitorRun monitor;
        // The simulator starts at room temperature: the alarm is raised at once.
        QVERIFY(monitor.start(config(port, "password_file=" + QFile::encodeName(users()) + "\n",
                                     "[alarm/warm]\ninstrument=cryo\nabove=20\ncommand=sh -c 'echo "
                                     "$FROSTGAUGE_REPEAT >> "
                                         + QFile::encodeName(runs) + "'\n")));
        QVERIFY(monitor.waitForLog("cryo: alarm warm at "));
        auto runCount = [&] {
            QFile file(runs);
            // A runs file that does not exist yet counts as no runs.
            return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(runCount() == 1, limitMs()); // its command ran for the raise
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        const QStringList json{"-H", "Content-Type: application/json", "-d", "{\"alarm\":\"warm\"}"};
        // No login gives 401; a valid login with an Origin from another site gives 403.
        QCOMPARE(request(base + "/api/acknowledge", json).status, 401);
        QCOMPARE(request(base + "/api/acknowledge",
                         QStringList{"-u", "ana:s3cret-pw", "-H", "Origin: http://elsewhere"} + json)
                     .status,
                 403);
        // An alarm name the monitor does not have makes the CLI exit with 2 and name it.
        const CliRun unknown = runCli({"ack", base, "cold", "--user", "ana"}, {{"FROSTGAUGE_PASSWORD", "s3cret-pw"}});
        QCOMPARE(unknown.code, 2);
        QVERIFY(unknown.err.contains("no alarm cold"));
        const CliRun ack = runCli({"ack", base, "warm", "--user", "ana", "--note", "on my way"},
                                  {{"FROSTGAUGE_PASSWORD", "s3cret-pw"}});
        QVERIFY2(ack.code == 0, qPrintable(ack.err));
        // The CLI's answer names the alarm, the monitor's address, who acknowledged it and the
        // note.
        QCOMPARE(ack.out, QStringLiteral("alarm warm acknowledged at %1 by ana: on my way\n").arg(base));
        QVERIFY2(ack.err.isEmpty(), qPrintable(ack.err)); // over the loopback a plain login is no one's to read
        // A host under .invalid is reserved and never resolves. Only the warning at the start of
        // the error output is checked, not the exit code.
        const CliRun far = runCli({"ack", "http://frostgauge-nowhere.invalid:8350", "warm", "--user", "ana"},
                                  {{"FROSTGAUGE_PASSWORD", "s3cret-pw"}});
        QVERIFY2(far.err.startsWith("frostgauge-cli: warning: the login of ana goes to frostgauge-nowhere.invalid "
                                    "unencrypted (http://)"),
                 qPrintable(far.err));
        QVERIFY(monitor.waitForLog("cryo: alarm warm acknowledged by ana: on my way"));
        // A second acknowledgement makes the CLI exit with 2 and name who took the alarm on first.
        const CliRun again = runCli({"ack", base, "warm", "--user", "ana"}, {{"FROSTGAUGE_PASSWORD", "s3cret-pw"}});
        QCOMPARE(again.code, 2);
        QVERIFY(again.err.contains("was acknowledged already by ana"));
        const QJsonArray instruments =
            QJsonDocument::fromJson(request(base + "/api/instruments", {"-u", "ana:s3cret-pw"}).body).array();
        // The API shows who acknowledged the first alarm of the first instrument.
        QCOMPARE(instruments.at(0)["alarms"].toArray().at(0)["acknowledged_by"].toString(), QStringLiteral("ana"));
        QVERIFY(!monitor.stop().startsWith("exit"));
        HistoryStore store;
        QVERIFY(store.openForReading(path("store.db")));
        QVector<StoredEvent> events;
        QVERIFY(store.events("cryo", 0, std::numeric_limits<qint64>::max(), &events));
        bool recorded = false;
        // The store records the acknowledgement as the alarm name, a colon and the note, signed
        // ana.
        for (const StoredEvent &event : qAsConst(events))
            recorded = recorded
                       || (event.kind == EventKind::AlarmAcknowledged && event.detail == "warm: on my way"
                           && event.author == "ana");
        QVERIFY(recorded);
    }

    // The dashboard with a login: a raised alarm colours its tile and says it
    // is unacknowledged; its button opens a note field and a confirmation; a
    // refusal stays beside the alarm through the tile's updates; a success
    // shows who took it on. A note typed on the chart page lands in the
    // store with the login's name and shows as a labelled marker.
    void notesAndAcknowledgementInTheBrowser()
    {
        if (!HeadlessBrowser::available())
            QSKIP("chromium is not installed");
        const quint16 port = freePort();
        MonitorRun monitor;
        // This alarm has no command; only the dashboard's view of it is tested.
        QVERIFY(monitor.start(config(port, "password_file=" + QFile::encodeName(users()) + "\n",
                                     "[alarm/warm]\ninstrument=cryo\nabove=20\n")));
        QVERIFY(monitor.waitForLog("cryo: alarm warm at "));
        // A note from the CLI before the browser opens, so that it shows in the chart page's table
        // beside the one typed later.
        QCOMPARE(runCli({"note", path("store.db"), "--instrument", "cryo", "LN2 refilled"}).code, 0);
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        HeadlessBrowser browser;
        QVERIFY(browser.start(path("chromium")));
        QVERIFY(browser.openWithLogin(base + "/", "ana", "s3cret-pw"));
        // The first tile's class gives its state: online, plus alarm-unacknowledged or
        // alarm-acknowledged.
        const auto tileClass = [&] { return browser.evaluate("document.querySelector('.tile').className").toString(); };
        QVERIFY2(waitUntil([&] {
                     return browser.dom().contains(
                         QStringLiteral("<span class=\"alarm unacknowledged\">warm · unacknowledged "
                                        "<button class=\"acknowledge\">Acknowledge</button>"));
                 }),
                 qPrintable(browser.dom().left(3000)));
        QCOMPARE(tileClass(), QStringLiteral("tile online alarm-unacknowledged"));
        QCOMPARE(browser.evaluate("document.getElementById('access').textContent").toString(),
                 QStringLiteral("logged in as ana"));
        browser.keepScreenshot("screenshot-dashboard-alarm.png");

        // A note the monitor refuses (a control character pasted with it).
        browser.evaluate("document.querySelector('button.acknowledge').click();"
                         "document.querySelector('.acknowledge-form input').value = 'on my way\\u0007';"
                         "document.querySelector('.acknowledge-form button.confirm').click()");
        const QString refusal = QStringLiteral("Not acknowledged: note: a note is text: it may not hold control "
                                               "characters (U+0007)");
        const auto refusalShown = [&] {
            return browser.evaluate("document.querySelector('.refusal').textContent").toString();
        };
        // The refusal shown is the monitor's reason with "Not acknowledged: " in front of it.
        QVERIFY2(waitUntil([&] { return refusalShown() == refusal; }), qPrintable(refusalShown()));
        // Still there after the tile has been redrawn a few times.
        const int redraws =
            browser.evaluate("window.redraws = 0; setInterval(() => ++window.redraws, 1000); 0").toInt();
        QVERIFY(waitUntil([&] { return browser.evaluate("window.redraws").toInt() >= redraws + 3; }));
        QCOMPARE(refusalShown(), refusal);
        QCOMPARE(tileClass(), QStringLiteral("tile online alarm-unacknowledged"));
        browser.keepScreenshot("screenshot-dashboard-refusal.png");

        // The form is still open, now with a plain note the monitor accepts.
        browser.evaluate("document.querySelector('.acknowledge-form input').value = 'on my way';"
                         "document.querySelector('.acknowledge-form button.confirm').click()");
        QVERIFY(monitor.waitForLog("cryo: alarm warm acknowledged by ana: on my way"));
        QVERIFY2(waitUntil([&] { return browser.dom().contains("warm · acknowledged by ana at "); }),
                 qPrintable(browser.dom().left(3000)));
        // Success clears the earlier refusal and removes the Acknowledge button.
        QCOMPARE(refusalShown(), QString());
        QCOMPARE(tileClass(), QStringLiteral("tile online alarm-acknowledged"));
        QVERIFY(!browser.dom().contains("<button class=\"acknowledge\">"));

        QVERIFY(browser.openWithLogin(base + "/instrument/cryo", "ana", "s3cret-pw"));
        // Waits until the note form is shown for the logged-in user; publicReadingPrivateWriting
        // checks that it stays hidden for a visitor.
        QVERIFY(waitUntil([&] { return !browser.evaluate("document.getElementById('note-form').hidden").toBool(); }));
        browser.evaluate("document.getElementById('note-text').value = 'sample changed';"
                         "document.querySelector('#note-form button').click()");
        QVERIFY(monitor.waitForLog("cryo: note by ana at "));
        // The new note appears in the table with its author, and the CLI's earlier note is there
        // too.
        QTRY_VERIFY_WITH_TIMEOUT(browser.dom().contains("<td>sample changed</td><td>ana</td>"), limitMs());
        QVERIFY(browser.dom().contains("<td>LN2 refilled</td>"));
        browser.keepScreenshot("screenshot-dashboard-notes.png");
        QVERIFY(!monitor.stop().startsWith("exit"));
        // The browser's note reached the store signed with the login's name.
        QVERIFY(notesIn(path("store.db")).contains("cryo|sample changed|ana"));
    }

    // public=true: the pages, the read API and the metrics without a login;
    // every write still needs one. The pages offer no write control to a
    // visitor who cannot write, and say why, with a way to log in.
    void publicReadingPrivateWriting()
    {
        const quint16 port = freePort();
        MonitorRun monitor;
        // public=true together with a users file: anyone can read, only logins can write.
        QVERIFY(monitor.start(config(port, "password_file=" + QFile::encodeName(users()) + "\npublic=true\n",
                                     "[alarm/warm]\ninstrument=cryo\nabove=20\n")));
        QVERIFY(monitor.waitForLog("cryo: alarm warm at "));
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        // Every read path, the metrics included, answers 200 without credentials.
        for (const char *read : {"/", "/instrument/cryo", "/api/instruments", "/api/history?instrument=cryo&from=-10m",
                                 "/api/events", "/metrics"})
            QVERIFY2(request(base + read, {}).status == 200, read);
        // The session tells a page what to offer: this visitor cannot write but could log in, and
        // why holds the text the page shows.
        const QJsonObject visitor = QJsonDocument::fromJson(request(base + "/api/session", {}).body).object();
        QCOMPARE(visitor, (QJsonObject{{"user", QJsonValue()},
                                       {"can_write", false},
                                       {"can_log_in", true},
                                       {"why", "Read-only: log in to acknowledge alarms or write notes."}}));
        const QJsonObject ana =
            QJsonDocument::fromJson(request(base + "/api/session", {"-u", "ana:s3cret-pw"}).body).object();
        QCOMPARE(ana, (QJsonObject{{"user", "ana"}, {"can_write", true}, {"can_log_in", false}, {"why", ""}}));
        // A wrong login is refused even where none is needed.
        QCOMPARE(request(base + "/api/instruments", {"-u", "ana:wrong"}).status, 401);

        const QStringList json{"-H", "Content-Type: application/json"};
        const Answer note = request(base + "/api/notes", json + QStringList{"-d", "{\"text\":\"x\"}"});
        QCOMPARE(note.status, 401);
        // The body gives the reason, ending in a newline.
        QCOMPARE(note.body, QByteArray("writing needs a login\n"));
        QCOMPARE(request(base + "/api/acknowledge", json + QStringList{"-d", "{\"alarm\":\"warm\"}"}).status, 401);

        // "Log in": the browser's login dialog, then back to the page, on this site only.
        const Answer ask = request(base + "/login?next=/instrument/cryo", {"-D", "-"});
        QCOMPARE(ask.status, 401);
        QVERIFY2(ask.body.contains("WWW-Authenticate: Basic realm=\"Frostgauge\""), ask.body.constData());
        // Logs in with next set to a target. A 303 returns its Location; any other status returns
        // its number, so an unexpected 401 shows as "401" in the comparison.
        const auto landing = [&](const QString &next) {
            const Answer back =
                request(base + "/login?next=" + QUrl::toPercentEncoding(next), {"-D", "-", "-u", "ana:s3cret-pw"});
            const QRegularExpressionMatch location =
                QRegularExpression(QStringLiteral("Location: ([^\r\n]*)")).match(QString::fromUtf8(back.body));
            return back.status == 303 ? location.captured(1) : QString::number(back.status);
        };
        QCOMPARE(landing("/instrument/cryo"), QStringLiteral("/instrument/cryo"));
        // Targets a browser could read as another host all land on /: a scheme-relative //, a tab
        // or a backslash after the slash, a full URL, or an empty next. So the login never sends a
        // user to another site.
        for (const char *elsewhere :
             {"//evil.example/", "/\t/evil.example/", "/\\evil.example/", "https://evil.example/", ""})
            QCOMPARE(landing(QString::fromLatin1(elsewhere)), QStringLiteral("/"));

        // The page checks need Chromium and are skipped without it; the HTTP checks above run
        // either way.
        if (HeadlessBrowser::available()) {
            HeadlessBrowser browser;
            QVERIFY(browser.start(path("chromium")));
            QVERIFY(browser.open(base + "/"));
            const auto access = [&] {
                return browser.evaluate("document.getElementById('access').innerHTML").toString();
            };
            QVERIFY2(waitUntil([&] { return access().startsWith("Read-only"); }), qPrintable(access()));
            // next=%2F is / percent-encoded, which brings the visitor back to the dashboard after
            // logging in.
            QCOMPARE(access(), QStringLiteral("Read-only: log in to acknowledge alarms or write notes. "
                                              "<a class=\"button\" href=\"/login?next=%2F\">Log in</a>"));
            QVERIFY(waitUntil([&] { return browser.dom().contains("warm · unacknowledged"); }));
            // The alarm shows, but with no button to acknowledge it.
            QVERIFY(!browser.dom().contains("<button class=\"acknowledge\">"));
            browser.keepScreenshot("screenshot-dashboard-public.png");
            QVERIFY(browser.open(base + "/instrument/cryo"));
            QVERIFY(waitUntil([&] { return access().startsWith("Read-only"); }));
            QVERIFY(browser.evaluate("document.getElementById('note-form').hidden").toBool());
        }
        QVERIFY(!monitor.stop().startsWith("exit"));
        // Every write was refused, so the store holds no note.
        QVERIFY(notesIn(path("store.db")).isEmpty());
    }

    // Ten notes a minute per login; the eleventh waits, another login does not.
    void notesPerLoginBounded()
    {
        // A second user, ben, is hashed the same way as ana and appended to the users file, so the
        // limit can be shown to apply per login.
        QProcess hash;
        hash.start(QStringLiteral(FROSTGAUGE_MONITOR_EXECUTABLE), {"--hash-password", "ben"});
        hash.write("other-pw\n");
        hash.closeWriteChannel();
        QVERIFY(hash.waitForFinished(limitMs()));
        QFile users(this->users());
        QVERIFY(users.open(QIODevice::Append));
        users.write(hash.readAllStandardOutput());
        users.close();
        const quint16 port = freePort();
        MonitorRun monitor;
        QVERIFY(monitor.start(config(port, "password_file=" + QFile::encodeName(users.fileName()) + "\n")));
        // The monitor must be serving before the first post.
        QVERIFY(monitor.waitForLog("http: serving"));
        const QString url = QStringLiteral("http://127.0.0.1:%1/api/notes").arg(port);
        const auto post = [&](const QString &login, int i) {
            return request(url, {"-u", login, "-H", "Content-Type: application/json", "-d",
                                 QStringLiteral("{\"instrument\":\"cryo\",\"text\":\"note %1\"}").arg(i)});
        };
        // Ten notes within the minute get 201. ana's eleventh gets 429 with the limit named, while
        // ben's first still gets 201.
        for (int i = 0; i < 10; ++i)
            QCOMPARE(post("ana:s3cret-pw", i).status, 201);
        const Answer eleventh = post("ana:s3cret-pw", 10);
        QCOMPARE(eleventh.status, 429);
        QVERIFY(eleventh.body.contains("at most 10 notes a minute per login"));
        QCOMPARE(post("ben:other-pw", 11).status, 201);
        QVERIFY(!monitor.stop().startsWith("exit"));
        // 11 stored: ana's ten and ben's one; the refused note left nothing.
        QCOMPARE(notesIn(path("store.db")).size(), 11);
    }

    // Text from outside cannot make a log line of its own: a login name and a
    // note with line breaks show them as escapes within their own line.
    void forgedLogLinesStayOneLine()
    {
        const quint16 port = freePort();
        MonitorRun monitor;
        QVERIFY(monitor.start(config(port, "password_file=" + QFile::encodeName(users()) + "\n")));
        QVERIFY(monitor.waitForLog("http: serving"));
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        const QByteArray forgedName = "x from 10.0.0.1\ncryo1:wrong";
        QCOMPARE(request(base + "/api/instruments", {"-H", "Authorization: Basic " + forgedName.toBase64()}).status,
                 401);
        // A note whose text has a newline, written by the CLI, reaches the log through the
        // monitor.
        QCOMPARE(runCli({"note", path("store.db"), "--instrument", "cryo", "sample out\nmonitor stopped"}).code, 0);
        // Both lines show the newline as the two characters \n within a single line.
        QVERIFY(monitor.waitForLog("http: wrong login for user x from 10.0.0.1\\ncryo1 from 127.0.0.1"));
        QVERIFY(monitor.waitForLog(": sample out\\nmonitor stopped"));
        const QString log = monitor.stop();
        for (const QString &line : log.split('\n', Qt::SkipEmptyParts)) {
            // Every log line starts with a time and a space, and what follows must not begin with
            // either forged text.
            const QString text = line.section(' ', 1); // after the time
            QVERIFY2(!text.startsWith("cryo1 ") && !text.startsWith("monitor stopped\\n"), qPrintable(line));
        }
        // A split line would leave this count unchanged, which is why the starts of the lines are
        // checked above.
        QCOMPARE(log.count("monitor stopped"), 2); // the note's words, and the monitor's own last line
    }

    // Without users the monitor serves reading only: a write is refused.
    void writingNeedsUsers()
    {
        const quint16 port = freePort();
        MonitorRun monitor;
        // No extra [http] lines, so there is no password_file and no users.
        QVERIFY(monitor.start(config(port, {})));
        QVERIFY(monitor.waitForLog("http: serving"));
        const Answer answer = request(QStringLiteral("http://127.0.0.1:%1/api/notes").arg(port),
                                      {"-H", "Content-Type: application/json", "-d", "{\"text\":\"x\"}"});
        // 403 rather than 401: with no users, no login could allow the write.
        QCOMPARE(answer.status, 403);
        QVERIFY(answer.body.contains("writing needs a login"));
        const QJsonObject session =
            QJsonDocument::fromJson(request(QStringLiteral("http://127.0.0.1:%1/api/session").arg(port), {}).body)
                .object();
        QCOMPARE(session.value("can_write").toBool(), false);
        // can_log_in is false as well, since there is no one to log in as.
        QCOMPARE(session.value("can_log_in").toBool(), false);
        QCOMPARE(session.value("why").toString(),
                 QStringLiteral("Read-only: this monitor has no logins ([http] password_file), so alarms cannot be "
                                "acknowledged and notes cannot be written here."));
        // With no users there is no login page, so it answers 404.
        QCOMPARE(request(QStringLiteral("http://127.0.0.1:%1/login").arg(port), {}).status, 404);
        QVERIFY(!monitor.stop().startsWith("exit"));
        QVERIFY(notesIn(path("store.db")).isEmpty());
    }
};

FROSTGAUGE_TEST_MAIN(NotesTest)
#include "test-notes.moc"
