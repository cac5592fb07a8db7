// The monitor's configuration reader in process: what a good file gives, and a
// table of bad files, each refused with the file, section and key named.

#include "monitor/alarm-command.h"
#include "monitor/common/monitor-config.h"
#include "monitor/common/monitor-log.h"
#include "support/test-files.h"
#include "support/test-main.h"

#include <QTemporaryDir>

#include <unistd.h>

// Each test function writes its configuration into the shared temporary directory, calls
// readMonitorConfig, and checks either the resulting MonitorConfig and its warnings or the error
// text. The Qt test runner calls initTestCase before the other slots, so the helper files it makes
// (user lists, PEM-looking files, links) exist for every later row that names them through the DIR
// placeholder.
class MonitorConfigTest : public QObject
{
    Q_OBJECT

private:
    // One directory for the whole run: every file written by one test function stays visible to
    // the ones after it. For example, defaults() points ca_file at short.conf, which it wrote a
    // moment before.
    QTemporaryDir dir;

    // Every "DIR" in the text is replaced, not only the first, so a file can name several helper
    // files. For example, "path=DIR/h.db" becomes "path=" followed by the temporary directory and
    // "/h.db". Callers use the returned string as the written file's path, both for
    // readMonitorConfig and for matching the start of error messages.
    QString write(const QString &name, const QByteArray &text)
    {
        QByteArray content = text;
        // encodeName gives the path in the file system's own byte encoding, so the substituted
        // bytes name the same directory the reader will open.
        content.replace("DIR", QFile::encodeName(dir.path()));
        return writeTestFile(dir, name, content);
    }

private slots:
    void initTestCase()
    {
        // Not PEM at all. Rows use it where only its existence counts (mqtt ca_file, cert_file),
        // where PEM form is checked (tls_key, expected "not in PEM form"), and as an ordinary file
        // a share may not replace.
        write("ca.pem", "not read while checking\n");
        // Only a PEM begin line. The http rows that give tls_cert=DIR/cert.pem expect the error on
        // tls_key, so this much gets past the certificate check.
        write("cert.pem", "-----BEGIN CERTIFICATE-----\n");
        write("plain-users", "# users\nops:secret\n");
        write("twice-users",
              "ops:$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA\nops:$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA\n");
        // A link into /dev that the reader did not make. The "share on a foreign link" row expects
        // it to be refused as a share target.
        QVERIFY(QFile::link(QStringLiteral("/dev/ttyS0"), dir.filePath("foreign")));
        // The target is never created. The "share on a dangling link" row expects this to count as
        // an existing path all the same.
        QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling")));
        // An empty file and a link to it give two paths to one port. The "one port by a link" row
        // expects the reader to see through the link and warn.
        write("tty-real", "");
        QVERIFY(QFile::link(dir.filePath("tty-real"), dir.filePath("tty-alias")));
    }

    // One file that sets most keys, to check what each becomes in MonitorConfig and which defaults
    // fill the keys it leaves out.
    void goodFile()
    {
        const QString path =
            write("good.conf", "; a comment\n"
                               "[store]\npath=DIR/h.db\nretention_days=30\n"
                               "[mqtt]\nhost=broker.lab\nclient_id=lab1\ndiscovery=homeassistant\n"
                               "[instrument/cryo1]\nport=/dev/ttyUSB0\nserial=SN1\nperiod=500\nshare=/run/fg/cryo1\n"
                               "[instrument/cryo2]\nport=/dev/ttyUSB1\n"
                               "[alarm/warm]\ninstrument=cryo1\nabove=10\nbelow=2\nhysteresis=0.5\nhold=30\n"
                               "command=/usr/bin/logger warm\n"
                               "[alarm/quiet]\ninstrument=cryo2\nsilence=60\n"
                               "[alarm/gone]\ninstrument=cryo2\nlost=true\n");
        MonitorConfig config;
        QString error;
        QVERIFY2(readMonitorConfig(path, &config, &error), qPrintable(error));
        // The store path was written as DIR/h.db, so after substitution it must equal the absolute
        // path inside the directory.
        QCOMPARE(config.storePath, dir.filePath("h.db"));
        QCOMPARE(config.retentionDays, 30);
        QVERIFY(config.mqtt.enabled);
        QCOMPARE(config.mqtt.host, QStringLiteral("broker.lab"));
        // No port is written and there is no ca_file, so the plain MQTT port is expected. Compare
        // 8883 in defaults(), where a ca_file is given.
        QCOMPARE(config.mqtt.port, 1883);
        QCOMPARE(config.mqtt.clientId, QStringLiteral("lab1"));
        // topic_prefix is not written, so this is the default. The sources() test expects the same
        // default for a source that gives none.
        QCOMPARE(config.mqtt.topicPrefix, QStringLiteral("frostgauge"));
        QCOMPARE(config.mqtt.qos, 1);
        // The discovery key's one accepted value sets this flag. Any other value is refused
        // ("unknown discovery" row).
        QVERIFY(config.mqtt.homeAssistant);
        QCOMPARE(config.instruments.size(), 2);
        QCOMPARE(config.instruments.at(0).name, QStringLiteral("cryo1"));
        QCOMPARE(config.instruments.at(0).serial, QStringLiteral("SN1"));
        QCOMPARE(config.instruments.at(0).period, 500);
        QCOMPARE(config.instruments.at(0).share, QStringLiteral("/run/fg/cryo1"));
        // cryo2 writes no period, and 0 is what the reader leaves in that case.
        QCOMPARE(config.instruments.at(1).period, 0);
        QVERIFY(config.instruments.at(1).serial.isEmpty());
        // Sections come in the order they are written.
        QCOMPARE(config.alarms.size(), 3);
        QCOMPARE(config.alarms.at(2).name, QStringLiteral("gone"));
        // lost=true alone makes a Lost alarm. The "lost not true" row shows that only true is
        // taken.
        QCOMPARE(config.alarms.at(2).kind, AlarmConfig::Lost);
        QCOMPARE(config.alarms.at(1).name, QStringLiteral("quiet"));
        QCOMPARE(config.alarms.at(1).kind, AlarmConfig::Silence);
        // silence=60 is stored as seconds in a double.
        QCOMPARE(config.alarms.at(1).silenceSeconds, 60.0);
        const AlarmConfig &warm = config.alarms.at(0);
        // Giving above and/or below makes a Value alarm. Both flags are set here because both keys
        // were written, with below (2) lower than above (10), as the "below over above" row
        // requires.
        QCOMPARE(warm.kind, AlarmConfig::Value);
        QVERIFY(warm.hasAbove && warm.hasBelow);
        QCOMPARE(warm.above, 10.0);
        QCOMPARE(warm.below, 2.0);
        QCOMPARE(warm.hysteresis, 0.5);
        QCOMPARE(warm.holdSeconds, 30.0);
        // The command is kept as one string. Splitting it into words is left to splitCommandLine,
        // as valuesAsWritten checks.
        QCOMPARE(warm.command, QStringLiteral("/usr/bin/logger warm"));
    }

    // The defaults a short file leaves: no retention, no MQTT, TLS on 8883.
    void defaults()
    {
        MonitorConfig config;
        QString error;
        // A relative store path is accepted as it stands. Only one instrument section is needed
        // besides [store].
        QVERIFY(readMonitorConfig(write("short.conf", "[store]\npath=h.db\n[instrument/a]\nport=/dev/ttyS0\n"), &config,
                                  &error));
        QCOMPARE(config.retentionDays, 0);
        // No driver is written, so the instrument gets the default driver named here.
        QCOMPARE(config.instruments.at(0).driver, QStringLiteral("vkrhx350"));
        QVERIFY(!config.mqtt.enabled);
        QVERIFY(config.alarms.isEmpty());
        // The same config object is read into again. It is filled afresh: the MQTT values below
        // come from this file alone.
        QVERIFY(readMonitorConfig(write("tls.conf", "[store]\npath=h.db\n[instrument/a]\nport=/dev/ttyS0\n"
                                                    "[mqtt]\nhost=b\nca_file=DIR/short.conf\n"),
                                  &config, &error));
        // With a ca_file the default port switches from 1883 to 8883. Only the file's existence
        // matters here, since short.conf holds no PEM.
        QCOMPARE(config.mqtt.port, 8883);
        // No client_id is written, so one is made up. Only its fixed prefix is checked, because
        // the rest is not fixed.
        QVERIFY(config.mqtt.clientId.startsWith(QStringLiteral("frostgauge-")));
    }

    // Values reach the program as written: quotes, backslashes, commas and ';'
    // belong to the value (the command's own splitter reads them), names are UTF-8.
    void valuesAsWritten_data()
    {
        // Each row gives one command line as written in the file, the value expected in
        // AlarmConfig::command, and the words splitCommandLine must make of it.
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("words");
        // Blanks around '=' are dropped and the value starts at "notify". The double quotes stay
        // in the value, and the splitter then keeps "cryo is warm" as one word.
        QTest::newRow("double quotes") << QByteArray(R"(command = notify "cryo is warm" now)")
                                       << R"(notify "cryo is warm" now)"
                                       << QStringList{"notify", "cryo is warm", "now"};
        // The value keeps both backslashes. The splitter turns a doubled backslash into one, and a
        // backslash before a blank into a blank inside the word, giving "c d".
        QTest::newRow("backslashes") << QByteArray(R"(command=/opt/a\\b c\ d)") << R"(/opt/a\\b c\ d)"
                                     << QStringList{R"(/opt/a\b)", "c d"};
        // A comma does not split the value into a list. It stays inside the word "warm,cold".
        QTest::newRow("commas") << QByteArray("command=mail -s warm,cold ops@lab") << "mail -s warm,cold ops@lab"
                                << QStringList{"mail", "-s", "warm,cold", "ops@lab"};
        // ';' is kept here because it is inside quotes or has no blank before it. badFiles refuses
        // a ';' after a blank outside quotes ("comment after a value", "comment after a command").
        QTest::newRow("semicolon") << QByteArray("command=logger 'a ; b' \"c ;\" x;y") << "logger 'a ; b' \"c ;\" x;y"
                                   << QStringList{"logger", "a ; b", "c ;", "x;y"};
        // '#' in the middle of a value is text, not the start of a comment.
        QTest::newRow("hash") << QByteArray("command=logger #1") << "logger #1" << QStringList{"logger", "#1"};
        // The value's bytes are read as UTF-8 into the QString. The splitter cuts only at blanks,
        // so the multi-byte words stay whole.
        QTest::newRow("UTF-8") << QByteArray("command=logger \xc3\xa9t\xc3\xa9 \xe2\x84\x83")
                               << QString::fromUtf8("logger \xc3\xa9t\xc3\xa9 \xe2\x84\x83")
                               << QStringList{"logger", QString::fromUtf8("\xc3\xa9t\xc3\xa9"),
                                              QString::fromUtf8("\xe2\x84\x83")};
    }

    void valuesAsWritten()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, command);
        QFETCH(QStringList, words);
        // The file name comes from the row's tag with blanks turned into dashes, e.g. "double
        // quotes" gives value-double-quotes.conf. The string literal is cut after the last escape
        // because a C++ \x escape takes every hex digit that follows, so the "1" would otherwise
        // be read into the byte. The line ends in CRLF, so the reader must not leave the carriage
        // return in the command.
        const QString path = write(QStringLiteral("value-%1.conf").arg(QTest::currentDataTag()).replace(' ', '-'),
                                   "[store]\npath=h.db\n[instrument/K\xc3\xbchler \xe2\x84\x96"
                                   "1]\nport=/dev/ttyS0\n"
                                   "[alarm/warm]\ninstrument=K\xc3\xbchler \xe2\x84\x96"
                                   "1\nabove=3\n"
                                       + line + "\r\n");
        MonitorConfig config;
        QString error;
        QVERIFY2(readMonitorConfig(path, &config, &error), qPrintable(error));
        // The literal is split here for the same reason: the "1" must stay a character of the
        // name.
        QCOMPARE(config.instruments.at(0).name, QString::fromUtf8("K\xc3\xbchler \xe2\x84\x96"
                                                                  "1"));
        QCOMPARE(config.alarms.at(0).command, command);
        // The expected words show how the stored value is split when the alarm's command runs.
        QCOMPARE(splitCommandLine(config.alarms.at(0).command), words);
    }

    void badFiles_data()
    {
        // clang-format off
        QTest::addColumn<QByteArray>("text");
        // A fragment of the error. badFiles checks it with contains(), so a row may give just the
        // part that matters.
        QTest::addColumn<QString>("message");
        // The store fragment is two lines and the one-instrument fragment is two more. This is why
        // the line numbers in the rows below start counting at 5 for anything appended after them.
        const QByteArray store = "[store]\npath=DIR/bad.db\n";
        const QByteArray one = "[instrument/a]\nport=/dev/null\n";
        QTest::newRow("no store") << one << "[store]: is missing";
        // A [store] section without path is reported on the key, not the section.
        QTest::newRow("store without path") << "[store]\nretention_days=3\n" + one << "[store] path: is missing";
        // A file without retention_days gives retentionDays 0 (defaults()), yet writing 0 is
        // refused. So 0 only means "not written".
        QTest::newRow("retention of zero days") << store + "retention_days=0\n" + one
                                                << "[store] retention_days: takes a whole number from 1 to 36500";
        QTest::newRow("no instrument") << store << "no instrument to watch";
        // The appended key falls into [instrument/a], the last section opened, and that is where
        // the error places it.
        QTest::newRow("unknown key") << store + one + "baud=9600\n" << "[instrument/a] baud: unknown key";
        QTest::newRow("unknown section") << store + one + "[mqtt-broker]\nhost=x\n" << "[mqtt-broker]: unknown section";
        // A key before any section is reported under the name [General].
        QTest::newRow("key outside a section") << "path=x\n" + store + one << "[General] path: unknown key outside any section";
        QTest::newRow("port missing") << store + "[instrument/a]\nserial=1\n" << "[instrument/a] port: is missing";
        // The error lists the drivers the monitor has in parentheses, here vkrhx350 and line.
        QTest::newRow("unknown driver") << store + one + "driver=lakeshore\n"
                                        << "[instrument/a] driver: lakeshore is not a driver this monitor has (vkrhx350, line)";
        // Driver names are matched as written: capitals are refused.
        QTest::newRow("driver in capitals") << store + one + "driver=VKRHX350\n"
                                            << "[instrument/a] driver: VKRHX350 is not a driver this monitor has";
        // A line-driver instrument whose protocol file is read from the source tree. Rows using it
        // expect that file to give channels state and return_pressure, and states OFF, ON and
        // FAULT for state, as their messages show.
        const QByteArray compressor = "[instrument/c]\nport=/dev/zero\ndriver=line\nprotocol=" FROSTGAUGE_SOURCE_DIR "/data/protocols/compressor.conf\n";
        QTest::newRow("line without protocol") << store + "[instrument/c]\nport=/dev/null\ndriver=line\n"
                                               << "[instrument/c] protocol: is missing: a line instrument's protocol file";
        QTest::newRow("protocol of a VKRHX350") << store + one + "protocol=compressor\n"
                                                << "[instrument/a] protocol: goes with driver=line";
        // Only the start of the message is given, because the list of places searched goes on
        // after "and ".
        QTest::newRow("protocol not found") << store + "[instrument/c]\nport=/dev/null\ndriver=line\nprotocol=nosuch\n"
                                            << "[instrument/c] protocol: no protocol nosuch (looked for nosuch.conf in /etc/frostgauge/protocols and ";
        QTest::newRow("protocol path not there") << store + "[instrument/c]\nport=/dev/null\ndriver=line\nprotocol=/nowhere/x.conf\n"
                                                 << "[instrument/c] protocol: /nowhere/x.conf: no such file";
        QTest::newRow("unknown channel") << store + compressor + "channels=state, flow\n"
                                         << "compressor.conf has no channel 'flow'";
        QTest::newRow("serial it cannot check") << store + compressor + "serial=X1\n"
                                                << "[instrument/c] serial: " FROSTGAUGE_SOURCE_DIR "/data/protocols/compressor.conf does not say how the instrument tells its serial number";
        QTest::newRow("line instrument shared") << store + compressor + "share=/run/x/c\n"
                                                << "[instrument/c] share: a line instrument is not shared";
        // The instrument named c:state takes the name that instrument c's state channel would have
        // as a series, so reading c's protocol fails.
        QTest::newRow("series of two instruments") << store + "[instrument/c:state]\nport=/dev/null\n" + compressor
                                                   << "[instrument/c] protocol: its series c:state is a series of instrument c:state too";
        // c has channels, so an alarm must name one of them as c:CHANNEL. The error lists them.
        QTest::newRow("alarm on an instrument with channels") << store + compressor + "[alarm/x]\ninstrument=c\nabove=3\n"
                                                              << "[alarm/x] instrument: c has channels: name one (c:state, c:return_pressure)";
        QTest::newRow("alarm on an unknown state") << store + compressor + "[alarm/x]\ninstrument=c:state\nstate=BOILING\n"
                                                   << "[alarm/x] state: BOILING is none of the states of c:state (OFF, ON, FAULT)";
        QTest::newRow("state of a number channel") << store + compressor + "[alarm/x]\ninstrument=c:return_pressure\nstate=ON\n"
                                                   << "[alarm/x] state: c:return_pressure is no channel with states=";
        // state and above count as two kinds of alarm, and only one is allowed.
        QTest::newRow("state and above") << store + compressor + "[alarm/x]\ninstrument=c:state\nstate=ON\nabove=1\n"
                                         << "[alarm/x]: give one of above/below, rate_above/rate_below, state, silence or lost (2 given)";
        QTest::newRow("TCP port without a number") << store + "[instrument/a]\nport=tcp://lab-gauge\n"
                                                   << "[instrument/a] port: tcp://lab-gauge is not tcp://HOST:PORT";
        // Nothing may follow HOST:PORT.
        QTest::newRow("TCP port with a path") << store + "[instrument/a]\nport=tcp://lab-gauge:5025/x\n"
                                              << "[instrument/a] port: tcp://lab-gauge:5025/x is not tcp://HOST:PORT";
        // For this line-driver instrument the period runs from 100 to 3600000 ms, so a day
        // (86400000) is refused. Compare 1000 as the top for the default driver in "period out of
        // range".
        QTest::newRow("poll period of a day") << store + compressor + "period=86400000\n"
                                              << "[instrument/c] period: takes a whole number from 100 to 3600000";
        QTest::newRow("remote write without url") << store + one + "[remote_write]\nname=x\n"
                                                  << "[remote_write] url: takes the engine's http:// or https:// address";
        QTest::newRow("remote write to ftp") << store + one + "[remote_write]\nurl=ftp://vm:8428/api/v1/write\n"
                                             << "[remote_write] url: takes the engine's http:// or https:// address";
        // A user and password inside the url are refused. The row checks only the end of the
        // message.
        QTest::newRow("remote write with a login in the url")
            << store + one + "[remote_write]\nurl=http://lab:secret@vm:8428/api/v1/write\n"
            << "without a login in it";
        // /etc/hostname is used only as a file that exists and can be read on the test host.
        QTest::newRow("remote write password without user")
            << store + one + "[remote_write]\nurl=http://vm:8428/api/v1/write\npassword_file=/etc/hostname\n"
            << "[remote_write] password_file: username and password_file go together";
        QTest::newRow("remote write with two logins")
            << store + one
                   + "[remote_write]\nurl=http://vm:8428/api/v1/write\nusername=a\npassword_file=/etc/hostname\n"
                     "bearer_token_file=/etc/hostname\n"
            << "[remote_write] bearer_token_file: give a username with password_file, or a bearer_token_file, not both";
        // /dev/null exists but is no regular file, so it is refused as a token file.
        QTest::newRow("remote write with an empty token") << store + one + "[remote_write]\nurl=http://vm:8428/x\n"
                                                            "bearer_token_file=/dev/null\n"
                                                         << "[remote_write] bearer_token_file: /dev/null is not a file";
        // remote_write ca_file is checked for PEM form, unlike the MQTT ca_file in defaults(),
        // which was accepted with a non-PEM file.
        QTest::newRow("remote write CA not PEM") << store + one + "[remote_write]\nurl=https://vm:8428/x\nca_file=/etc/hostname\n"
                                                 << "[remote_write] ca_file: /etc/hostname is not in PEM form";
        QTest::newRow("remote write labels without value") << store + one + "[remote_write]\nurl=http://vm:8428/x\nlabels=facility\n"
                                                           << "[remote_write] labels: takes NAME=VALUE pairs separated by commas";
        // Labels the monitor sets itself, such as instrument, may not be given again.
        QTest::newRow("remote write label of its own") << store + one + "[remote_write]\nurl=http://vm:8428/x\nlabels=instrument=x\n"
                                                       << "[remote_write] labels: instrument is a label the monitor sets itself";
        // A dash is not allowed in a label name. Only a fragment of the message is checked.
        QTest::newRow("remote write label name with a dash") << store + one + "[remote_write]\nurl=http://vm:8428/x\nlabels=a-b=c\n"
                                                             << "'a-b=c' is none";
        // 50 ms is under the minimum of 100. For the default driver the top is 1000.
        QTest::newRow("period out of range") << store + one + "period=50\n"
                                             << "[instrument/a] period: takes a whole number from 100 to 1000";
        // The second instrument on a port is the one refused, and the error names the first.
        QTest::newRow("one port twice") << store + one + "[instrument/b]\nport=/dev/null\n"
                                        << "[instrument/b] port: /dev/null is the port of instrument a too";
        QTest::newRow("relative share") << store + one + "share=run/a\n"
                                        << "[instrument/a] share: takes the absolute path of the link to make";
        QTest::newRow("share on the port") << store + one + "share=/dev/null\n"
                                           << "[instrument/a] share: is the instrument's port itself";
        // The second share of one path is refused and names the instrument that had it first.
        QTest::newRow("one share twice") << store + one + "share=/run/x/a\n[instrument/b]\nport=/dev/zero\nshare=/run/x/a\n"
                                         << "[instrument/b] share: /run/x/a is the shared port of instrument a too";
        QTest::newRow("alarm on an unknown instrument") << store + one + "[alarm/x]\ninstrument=b\nabove=3\n"
                                                        << "[alarm/x] instrument: no [instrument/b] section";
        // hold alone gives no kind of alarm, so the count is 0.
        QTest::newRow("alarm of no kind") << store + one + "[alarm/x]\ninstrument=a\nhold=3\n"
                                          << "[alarm/x]: give one of above/below, rate_above/rate_below, state, silence or lost (0 given)";
        QTest::newRow("alarm of two kinds") << store + one + "[alarm/x]\ninstrument=a\nabove=3\nsilence=5\n"
                                            << "(2 given)";
        QTest::newRow("limit not a number") << store + one + "[alarm/x]\ninstrument=a\nabove=warm\n"
                                            << "[alarm/x] above: takes a number";
        // below=5 over above=3 would leave no range between the limits.
        QTest::newRow("below over above") << store + one + "[alarm/x]\ninstrument=a\nabove=3\nbelow=5\n"
                                          << "[alarm/x] below: must be lower than above";
        QTest::newRow("negative hold") << store + one + "[alarm/x]\ninstrument=a\nbelow=3\nhold=-1\n"
                                       << "[alarm/x] hold: takes a number from 0 to 86400";
        QTest::newRow("a rate and a limit") << store + one + "[alarm/x]\ninstrument=a\nabove=3\nrate_above=1\n"
                                            << "(2 given)";
        QTest::newRow("rates crossed") << store + one + "[alarm/x]\ninstrument=a\nrate_above=-1\nrate_below=1\n"
                                       << "[alarm/x] rate_below: must be lower than rate_above";
        // The range is printed in exponent form, from -1e+06 to 1e+06.
        QTest::newRow("rate not a number") << store + one + "[alarm/x]\ninstrument=a\nrate_above=fast\n"
                                           << "[alarm/x] rate_above: takes a number from -1e+06 to 1e+06";
        QTest::newRow("a window without a rate") << store + one + "[alarm/x]\ninstrument=a\nabove=3\nrate_window=30\n"
                                                 << "[alarm/x] rate_window: goes with rate_above or rate_below";
        QTest::newRow("a window of no time") << store + one + "[alarm/x]\ninstrument=a\nrate_above=1\nrate_window=0\n"
                                             << "[alarm/x] rate_window: takes a number from 1 to 86400";
        // arm_below needs a value or rate alarm. A silence alarm takes none.
        QTest::newRow("armed silence") << store + one + "[alarm/x]\ninstrument=a\nsilence=3\narm_below=10\n"
                                       << "[alarm/x] arm_below: goes with above, below, rate_above or rate_below";
        QTest::newRow("disarmed without arming") << store + one + "[alarm/x]\ninstrument=a\nabove=3\ndisarm_above=200\n"
                                                 << "[alarm/x] disarm_above: goes with arm_below";
        // disarm_above=5 is below arm_below=10, so it is refused: it must be higher.
        QTest::newRow("disarmed below the arming") << store + one
                                                          + "[alarm/x]\ninstrument=a\nabove=3\narm_below=10\ndisarm_above=5\n"
                                                   << "[alarm/x] disarm_above: must be higher than arm_below";
        QTest::newRow("hysteresis on silence") << store + one + "[alarm/x]\ninstrument=a\nsilence=3\nhysteresis=1\n"
                                               << "[alarm/x] hysteresis: goes with above, below, rate_above or rate_below";
        QTest::newRow("list claiming 2^31 items")
            << store + one + "serial=@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\n"
            << "[instrument/a] serial: an encoded value (@Variant(...) is not read; write the value itself (line 5)";
        // @ByteArray encoding is refused the same way for a command.
        QTest::newRow("encoded bytes") << store + one + "[alarm/x]\ninstrument=a\nabove=3\ncommand=@ByteArray(ls)\n"
                                       << "[alarm/x] command: an encoded value (@ByteArray(...)";
        QTest::newRow("section twice") << store + one + "[instrument/a]\nport=/dev/zero\n"
                                       << "line 5: [instrument/a] again (first at line 3)";
        // A repeated key inside one section is refused too, even with blanks around '='.
        QTest::newRow("key twice") << store + one + "port = /dev/zero\n" << "line 5: [instrument/a] port again (first at line 4)";
        // A ';' after a blank, outside quotes, would be ambiguous between comment and value, so
        // the line is refused instead of guessed.
        QTest::newRow("comment after a value") << store + one + "serial=SN1   ; optional\n"
                                               << "line 5: serial: a ';' after a blank would be part of the value";
        QTest::newRow("comment after a command") << store + one + "[alarm/x]\ninstrument=a\nabove=3\ncommand=notify ;x\n"
                                                 << "line 8: command: a ';' after a blank";
        QTest::newRow("line of neither") << store + one + "period\n" << "line 5: neither [SECTION] nor KEY=VALUE";
        QTest::newRow("unclosed section") << store + "[instrument/a\n" << "line 3: a section is written [NAME]";
        QTest::newRow("not UTF-8") << store + "[instrument/caf\xe9]\nport=/dev/null\n" << "line 3: is not UTF-8 text";
        // The explicit length of 11 keeps the NUL and the bytes after it. A QByteArray built from
        // the literal alone would stop at the NUL.
        QTest::newRow("NUL in a line") << store + one + QByteArray("serial=a\0b\n", 11) << "line 5: holds a NUL byte";
        // +, # and / are refused in names, the MQTT wildcards and level separator, since names
        // appear as topic levels.
        QTest::newRow("name with +") << store + "[instrument/a+b]\nport=/dev/null\n"
                                     << "[instrument/a+b]: a name may not hold +, # or /";
        QTest::newRow("name with #") << store + one + "[alarm/#1]\ninstrument=a\nabove=3\n"
                                     << "[alarm/#1]: a name may not hold +, # or /";
        QTest::newRow("name with /") << store + "[instrument/lab/a]\nport=/dev/null\n"
                                     << "[instrument/lab/a]: a name may not hold +, # or /";
        QTest::newRow("name with a control character") << store + "[instrument/a\x01b]\nport=/dev/null\n"
                                                       << "a name may not hold control characters";
        // An empty name after the slash is refused.
        QTest::newRow("empty name") << store + "[instrument/]\nport=/dev/null\n" << "[instrument/]: a name is needed";
        // "monitor" is taken by the monitor's own topic level.
        QTest::newRow("the monitor's own name") << store + "[instrument/monitor]\nport=/dev/null\n"
                                                << "[instrument/monitor]: monitor is the monitor's own topic level";
        // A share path may not be another instrument's port.
        QTest::newRow("share on another's port") << store + one + "[instrument/b]\nport=/dev/zero\nshare=/dev/null\n"
                                                 << "[instrument/b] share: /dev/null is the port of instrument a";
        // Nothing under /dev may be made a share, whether or not it exists.
        QTest::newRow("share inside /dev") << store + one + "share=/dev/shm/a\n"
                                           << "[instrument/a] share: /dev/shm/a is inside /dev";
        // An existing regular file is never replaced by a share link. DIR in the expected text is
        // substituted in badFiles too.
        QTest::newRow("share on a file") << store + one + "share=DIR/ca.pem\n"
                                         << "[instrument/a] share: DIR/ca.pem exists and is not a shared port's link";
        QTest::newRow("share on a foreign link") << store + one + "share=DIR/foreign\n"
                                                 << "[instrument/a] share: DIR/foreign exists and is not a shared port's link";
        QTest::newRow("share on a dangling link") << store + one + "share=DIR/dangling\n"
                                                  << "[instrument/a] share: DIR/dangling exists";
        QTest::newRow("http without listen") << store + one + "[http]\npassword_file=DIR/users\n"
                                             << "[http] listen: is missing: ADDRESS:PORT";
        // listen takes a numeric address. A host name is refused.
        QTest::newRow("http on a host name") << store + one + "[http]\nlisten=localhost:8350\n"
                                             << "[http] listen: localhost:8350 is no ADDRESS:PORT";
        // An IPv6 address needs brackets around it, as in [::1]:8350 in httpSection.
        QTest::newRow("http IPv6 without brackets") << store + one + "[http]\nlisten=::1:8350\n"
                                                    << "[http] listen: ::1:8350 is no ADDRESS:PORT";
        // Port 0 is refused like any other invalid ADDRESS:PORT.
        QTest::newRow("http port 0") << store + one + "[http]\nlisten=127.0.0.1:0\n" << "is no ADDRESS:PORT";
        // A blank separates listen entries, and a repeated entry is refused.
        QTest::newRow("http address twice") << store + one + "[http]\nlisten=127.0.0.1:8350 127.0.0.1:8350\n"
                                            << "[http] listen: 127.0.0.1:8350 is given twice";
        QTest::newRow("http unknown key") << store + one + "[http]\nlisten=127.0.0.1:8350\nroot=/var/www\n"
                                          << "[http] root: unknown key";
        QTest::newRow("http password line without hash") << store + one + "[http]\nlisten=127.0.0.1:8350\npassword_file=DIR/plain-users\n"
                                                         << "[http] password_file: DIR/plain-users: line 2: takes NAME:HASH";
        QTest::newRow("http user twice") << store + one + "[http]\nlisten=127.0.0.1:8350\npassword_file=DIR/twice-users\n"
                                         << "line 2: user ops again";
        QTest::newRow("http public is no word") << store + one + "[http]\nlisten=127.0.0.1:8350\npublic=maybe\n"
                                                << "[http] public: takes true or false";
        // public=true only makes sense with logins, because without password_file every page is
        // open already.
        QTest::newRow("http public without logins") << store + one + "[http]\nlisten=127.0.0.1:8350\npublic=true\n"
                                                    << "[http] public: goes with password_file (without logins every page is open already, and nobody can write)";
        // A certificate without a key is reported on tls_key.
        QTest::newRow("http certificate without key") << store + one + "[http]\nlisten=127.0.0.1:8350\ntls_cert=DIR/cert.pem\n"
                                                      << "[http] tls_key: TLS needs tls_cert and tls_key";
        QTest::newRow("http key not PEM") << store + one + "[http]\nlisten=127.0.0.1:8350\ntls_cert=DIR/cert.pem\ntls_key=DIR/ca.pem\n"
                                          << "[http] tls_key: DIR/ca.pem is not in PEM form";
        // DIR here is the directory itself, which is no file.
        QTest::newRow("password file is a folder") << store + one + "[mqtt]\nhost=b\nusername=u\npassword_file=DIR\n"
                                                   << "[mqtt] password_file: DIR is not a file";
        QTest::newRow("mqtt without host") << store + one + "[mqtt]\nport=1883\n" << "[mqtt] host: is missing";
        QTest::newRow("mqtt port out of range") << store + one + "[mqtt]\nhost=b\nport=70000\n"
                                                << "[mqtt] port: takes a whole number from 1 to 65535";
        QTest::newRow("topic prefix with a wildcard") << store + one + "[mqtt]\nhost=b\ntopic_prefix=lab/#\n"
                                                      << "[mqtt] topic_prefix: takes a topic without + or #";
        // A prefix ending in '/' would leave an empty topic level, and it is refused.
        QTest::newRow("topic prefix ending in /") << store + one + "[mqtt]\nhost=b\ntopic_prefix=lab/\n"
                                                  << "[mqtt] topic_prefix: takes a topic";
        QTest::newRow("client id with /") << store + one + "[mqtt]\nhost=b\nclient_id=a/b\n"
                                          << "[mqtt] client_id: may not hold +, # or /";
        QTest::newRow("qos 3") << store + one + "[mqtt]\nhost=b\nqos=3\n" << "[mqtt] qos: takes a whole number from 0 to 2";
        // password_file without username is refused on that pairing alone.
        QTest::newRow("password without user") << store + one + "[mqtt]\nhost=b\npassword_file=DIR/bad.conf\n"
                                               << "[mqtt] password_file: goes with username";
        QTest::newRow("missing CA file") << store + one + "[mqtt]\nhost=b\nca_file=DIR/none.crt\n"
                                         << "[mqtt] ca_file: DIR/none.crt is not a file";
        // cert_file needs key_file and ca_file as well, so this row fails even though both files
        // exist.
        QTest::newRow("certificate without key") << store + one + "[mqtt]\nhost=b\nca_file=DIR/ca.pem\ncert_file=DIR/ca.pem\n"
                                                 << "[mqtt] cert_file: a client certificate needs cert_file, key_file and ca_file";
        QTest::newRow("unknown discovery") << store + one + "[mqtt]\nhost=b\ndiscovery=openhab\n"
                                           << "[mqtt] discovery: takes homeassistant";
        QTest::newRow("signing key missing") << store + one + "[mqtt]\nhost=b\nsigning_key=DIR/none.key\n"
                                             << "[mqtt] signing_key: DIR/none.key is not a file";
        // The row points signing_key at its own configuration file: badFiles names it bad-signing
        // key not a key.conf, since only '/' is replaced in the tag. That text holds no key.
        QTest::newRow("signing key not a key") << store + one + "[mqtt]\nhost=b\nsigning_key=DIR/bad-signing key not a key.conf\n"
                                               << "holds no signing key (frostgauge-monitor --make-key makes one)";
        QTest::newRow("lost not true") << store + one + "[alarm/x]\ninstrument=a\nlost=no\n"
                                       << "[alarm/x] lost: takes true";
        QTest::newRow("empty command") << store + one + "[alarm/x]\ninstrument=a\nabove=3\ncommand=\n"
                                       << "[alarm/x] command: is empty";
        QTest::newRow("silence of zero") << store + one + "[alarm/x]\ninstrument=a\nsilence=0\n"
                                         << "[alarm/x] silence: takes a number from 0.1 to 86400";
        // A bare [instrument] section is refused; the name after the slash is required.
        QTest::newRow("stray key in [instrument]") << store + one + "[instrument]\nport=x\n"
                                                   << "[instrument]: sections are [instrument/NAME]";
        const QByteArray mqtt = "[mqtt]\nhost=h\n";
        const QByteArray source = "[source/lab2]\nclient_id=lab2-monitor\ntopic_prefix=fg/lab2\n";
        // A source is read through the broker of [mqtt], so it needs that section.
        QTest::newRow("source without mqtt") << store + source << "[source/lab2]: a source is read through the broker of an [mqtt] section";
        QTest::newRow("source without client") << store + mqtt + "[source/lab2]\ntopic_prefix=fg/lab2\n"
                                               << "[source/lab2] client_id: is missing";
        QTest::newRow("source client with /") << store + mqtt + "[source/lab2]\nclient_id=a/b\n"
                                              << "[source/lab2] client_id: may not hold +, # or /";
        QTest::newRow("source prefix wildcard") << store + mqtt + "[source/lab2]\nclient_id=m\ntopic_prefix=fg/#\n"
                                                << "[source/lab2] topic_prefix: takes a topic without + or #";
        // This source writes no topic_prefix, so it gets the default, which here is also this
        // monitor's own prefix, and that is refused.
        QTest::newRow("source on the own prefix") << store + mqtt + one + "[source/lab2]\nclient_id=m\n"
                                                  << "[source/lab2] topic_prefix: frostgauge is this monitor's own topic_prefix";
        // The second source using a prefix is refused and names the first.
        QTest::newRow("two sources, one prefix") << store + mqtt + source + "[source/lab3]\nclient_id=n\ntopic_prefix=fg/lab2\n"
                                                 << "[source/lab3] topic_prefix: fg/lab2 is the topic_prefix of source lab2 too";
        // host=x lands in [source/lab2], where host is no key.
        QTest::newRow("source with an unknown key") << store + mqtt + source + "host=x\n" << "[source/lab2] host: unknown key";
        QTest::newRow("source name with /") << store + mqtt + "[source/a/b]\nclient_id=m\n" << "[source/a/b]: a name may not hold +, # or /";
        // Four Base64 characters give at most 3 bytes, far short of the 32 needed.
        QTest::newRow("public key short") << store + mqtt + source + "public_key=AAAA\n"
                                          << "[source/lab2] public_key: takes the source's public key as frostgauge-monitor --make-key prints it (32 bytes in Base64)";
        // '*' is no Base64 character.
        QTest::newRow("public key not Base64") << store + mqtt + source + "public_key=vknr1Dob6seCLcSJHuFIRId8Lh7CFuqlNL3FYJQETJ*=\n"
                                               << "[source/lab2] public_key: takes the source's public key";
        // The double comma leaves an empty name between two names.
        QTest::newRow("empty name in the list") << store + mqtt + source + "instruments=cryo1,,cryo2\n"
                                                << "[source/lab2] instruments: an empty name in the list";
        QTest::newRow("a list name with #") << store + mqtt + source + "instruments=cryo#1\n"
                                            << "[source/lab2] instruments: a name may not hold +, # or /";
        // The blank after the comma is dropped, so the two entries compare equal.
        QTest::newRow("a name listed twice") << store + mqtt + source + "instruments=cryo1, cryo1\n"
                                             << "[source/lab2] instruments: cryo1 is listed twice";
        // An alarm's SOURCE/NAME instrument needs a [source/SOURCE] section.
        QTest::newRow("alarm on an unknown source") << store + mqtt + source + "[alarm/x]\ninstrument=lab9/cryo1\nabove=3\n"
                                                    << "[alarm/x] instrument: no [source/lab9] section for lab9/cryo1";
        QTest::newRow("repeat without command") << store + one + "[alarm/x]\ninstrument=a\nabove=3\nrepeat=60\n"
                                                << "[alarm/x] repeat: goes with command";
        // command=true with repeat=1 is refused. Repeats must be at least 10 seconds apart.
        QTest::newRow("repeat too often") << store + one + "[alarm/x]\ninstrument=a\nabove=3\ncommand=true\nrepeat=1\n"
                                          << "[alarm/x] repeat: takes a number from 10 to 86400";
        // Once a source lists its instruments, alarms may name only those. Without a list (lab3 in
        // sources()) any name is taken.
        QTest::newRow("alarm on an unlisted instrument") << store + mqtt + source + "instruments=cryo1\n[alarm/x]\ninstrument=lab2/cryo2\nabove=3\n"
                                                         << "[alarm/x] instrument: cryo2 is not in the instruments= of [source/lab2]";
        // clang-format on
    }

    void badFiles()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        // '/' in tags such as "name with /" would make the name point into a subdirectory, so it
        // is replaced with '-'.
        const QString path = write(QStringLiteral("bad-%1.conf").arg(QTest::currentDataTag()).replace('/', '-'), text);
        MonitorConfig config;
        QString error;
        // Every row must be refused. Success would leave error empty, and the next check would
        // fail.
        QVERIFY(!readMonitorConfig(path, &config, &error));
        QString expected = message;
        // DIR is replaced with the plain directory path, as the reader prints paths, not with the
        // encoded bytes write() used.
        expected.replace(QStringLiteral("DIR"), dir.path());
        // The error must start with the configuration file's path and ": ", then contain the row's
        // fragment somewhere, so a row's message need not be complete.
        QVERIFY2(error.startsWith(path + QStringLiteral(": ")) && error.contains(expected), qPrintable(error));
    }

    // An archive: sources without instruments of its own, lists as written,
    // alarms on remote instruments.
    void sources()
    {
        MonitorConfig config;
        QString error;
        QVERIFY2(
            readMonitorConfig(write("archive.conf", "[store]\npath=a.db\n[mqtt]\nhost=broker\nclient_id=archive\n"
                                                    "[source/lab2]\nclient_id=lab2-monitor\n"
                                                    "topic_prefix=facility/lab2\ninstruments=cryo 1, K\xc3\xbchler\n"
                                                    "[source/lab3]\nclient_id=lab3-monitor\n"
                                                    "[alarm/warm]\ninstrument=lab2/cryo 1\nabove=10\n"
                                                    "[alarm/any]\ninstrument=lab3/whatever\nlost=true\n"),
                              &config, &error),
            qPrintable(error));
        // Sources stand in for local instruments, so "no instrument to watch" is not raised here.
        QCOMPARE(config.instruments.size(), 0);
        QCOMPARE(config.sources.size(), 2);
        // The list is split at commas with outer blanks dropped. The blank inside "cryo 1" and the
        // multi-byte name stay as written.
        QCOMPARE(config.sources.at(0).instruments, QStringList({"cryo 1", QString::fromUtf8("K\xc3\xbchler")}));
        QCOMPARE(config.sources.at(0).topicPrefix, QStringLiteral("facility/lab2"));
        QCOMPARE(config.sources.at(1).topicPrefix, QStringLiteral("frostgauge")); // none of its own here
        QVERIFY(config.sources.at(1).instruments.isEmpty());
        // Alarm instruments keep the SOURCE/NAME form. "cryo 1" is accepted because lab2 lists it.
        QCOMPARE(config.alarms.at(0).instrument, QStringLiteral("lab2/cryo 1"));
        // lab3 has no instruments list, so any name under it is taken.
        QCOMPARE(config.alarms.at(1).instrument, QStringLiteral("lab3/whatever"));
    }

    // [http] as written: addresses, users, and a warning for an address
    // beyond this computer served without a login and TLS.
    void httpSection()
    {
        // The comment between the two user lines is skipped, so two users are expected.
        write("users", "ops:$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA\n# a "
                       "comment\nlab:$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA\n");
        MonitorConfig config;
        QString error;
        // Commas and blanks both separate listen entries.
        QVERIFY2(readMonitorConfig(write("http.conf", "[store]\npath=h.db\n[instrument/a]\nport=/dev/ttyS0\n"
                                                      "[http]\nlisten=127.0.0.1:8350, [::1]:8350 0.0.0.0:8351\n"
                                                      "password_file=DIR/users\n"),
                                   &config, &error),
                 qPrintable(error));
        QVERIFY(config.http.enabled);
        QCOMPARE(config.http.listen.size(), 3);
        // text() gives an IPv6 address back in brackets.
        QCOMPARE(config.http.listen.at(1).text(), QStringLiteral("[::1]:8350"));
        QCOMPARE(config.http.listen.at(2).port, quint16(8351));
        QCOMPARE(config.http.users.size(), 2);
        QCOMPARE(config.http.users.at(1).name, QStringLiteral("lab"));
        QCOMPARE(config.warnings.size(), 1);
        QVERIFY2(config.warnings.at(0).contains(
                     QStringLiteral("0.0.0.0:8351 is reachable beyond this computer without TLS")),
                 qPrintable(config.warnings.at(0)));
        // publicRead stays false unless public is written.
        QVERIFY(!config.http.publicRead);

        // Open for reading by choice: the warning is about the logins for writing.
        QVERIFY2(readMonitorConfig(write("public.conf", "[store]\npath=h.db\n[instrument/a]\nport=/dev/ttyS0\n"
                                                        "[http]\nlisten=0.0.0.0:8351\npassword_file=DIR/users\n"
                                                        "public=yes\n"),
                                   &config, &error),
                 qPrintable(error));
        QVERIFY(config.http.publicRead);
        // With public reading the warning has a different ending and is the only one, compared
        // whole.
        QCOMPARE(config.warnings,
                 QStringList{"[http] listen: 0.0.0.0:8351 is reachable beyond this computer without TLS; the logins "
                             "for writing cross the network readable"});
    }

    // One instrument under two names, or one port by two paths: a warning
    // for each pair, nothing for instruments apart.
    void oneInstrumentTwice_data()
    {
        QTest::addColumn<QByteArray>("instruments");
        QTest::addColumn<QStringList>("warnings");
        // Different ports and serials give no warning, checked as an empty list.
        QTest::newRow("apart") << QByteArray("[instrument/a]\nport=/dev/ttyS0\nserial=S1\n"
                                             "[instrument/b]\nport=/dev/ttyS1\nserial=S2\n")
                               << QStringList();
        // The second instrument with a serial is the one warned about. Reading still succeeds,
        // because this is a warning.
        QTest::newRow("one serial number")
            << QByteArray("[instrument/a]\nport=/dev/ttyS0\nserial=S1\n[instrument/b]\nport=/dev/ttyS1\nserial=S1\n")
            << QStringList{"[instrument/b] serial: S1 is instrument a's serial number too; one instrument cannot be "
                           "two, so one of them will be refused"};
        // The link is resolved to its target and both paths are named. arg() fills both %1 with
        // the directory path.
        QTest::newRow("one port by a link")
            << QByteArray("[instrument/a]\nport=DIR/tty-real\n[instrument/b]\nport=DIR/tty-alias\n")
            << QStringList{QStringLiteral("[instrument/b] port: %1/tty-alias is the port of instrument a "
                                          "(%1/tty-real) too; one port is read by one instrument")
                               .arg(dir.path())};
        // Host names are compared ignoring case, so gauge.lab and GAUGE.lab are one address.
        QTest::newRow("one address") << QByteArray(
            "[instrument/a]\nport=tcp://gauge.lab:5025\n[instrument/b]\nport=tcp://GAUGE.lab:5025\n")
                                     << QStringList{
                                            "[instrument/b] port: tcp://GAUGE.lab:5025 is the port of instrument a "
                                            "(tcp://gauge.lab:5025) too; one port is read by one instrument"};
    }
    void oneInstrumentTwice()
    {
        QFETCH(QByteArray, instruments);
        QFETCH(QStringList, warnings);
        MonitorConfig config;
        QString error;
        // Every row must read without error. Duplicates show up only in warnings.
        QVERIFY2(readMonitorConfig(write("twice.conf", "[store]\npath=h.db\n" + instruments), &config, &error),
                 qPrintable(error));
        // The list is compared whole, so an extra warning fails the row as surely as a missing
        // one.
        QCOMPARE(config.warnings, warnings);
    }

    // A link an earlier run left (it crashed) is the monitor's to replace.
    void staleLinkOfItsOwn()
    {
        // A link to a pseudo-terminal path, accepted as a share below, whereas the link to
        // /dev/ttyS0 in "share on a foreign link" is refused.
        QVERIFY(QFile::link(QStringLiteral("/dev/pts/97"), dir.filePath("stale")));
        MonitorConfig config;
        QString error;
        QVERIFY2(readMonitorConfig(write("stale.conf", "[store]\npath=h.db\n[instrument/a]\nport=/dev/ttyS0\n"
                                                       "share=DIR/stale\n"),
                                   &config, &error),
                 qPrintable(error));
        // The share path is stored as written, not the link's target.
        QCOMPARE(config.instruments.at(0).share, dir.filePath("stale"));
    }

    // Files the service reads are opened at the check, as the service's user.
    void unreadableSecrets()
    {
        // Permission bits do not stop root from reading, so the refusal below could not happen.
        if (geteuid() == 0)
            QSKIP("root reads every file");
        const QString secret = write("secret", "pw\n");
        // Only the owner's write bit is left, so the file cannot be read by its owner.
        QFile::setPermissions(secret, QFileDevice::WriteOwner);
        MonitorConfig config;
        QString error;
        // The reader opens password_file during the check, so an unreadable one fails the whole
        // read.
        QVERIFY(!readMonitorConfig(write("secret.conf", "[store]\npath=h.db\n[instrument/a]\nport=/dev/ttyS0\n"
                                                        "[mqtt]\nhost=b\nusername=u\npassword_file=DIR/secret\n"),
                                   &config, &error));
        QVERIFY2(error.contains(QStringLiteral("[mqtt] password_file: %1 cannot be read").arg(secret)),
                 qPrintable(error));
    }

    void unreadableFiles()
    {
        MonitorConfig config;
        QString error;
        // A missing file gives exactly the path and "no such file", with nothing added.
        QVERIFY(!readMonitorConfig(dir.filePath("none.conf"), &config, &error));
        QCOMPARE(error, dir.filePath("none.conf") + QStringLiteral(": no such file"));
        // A directory is refused as not a readable file.
        QVERIFY(!readMonitorConfig(dir.path(), &config, &error));
        QCOMPARE(error, dir.path() + QStringLiteral(": not a readable file"));
        // The file is one byte over 1024*1024, all ';'. It is refused for its size, not for its
        // content.
        const QString large = write("large.conf", QByteArray(1024 * 1024 + 1, ';'));
        QVERIFY(!readMonitorConfig(large, &config, &error));
        QVERIFY2(error.contains(QStringLiteral("too large for a configuration")), qPrintable(error));
    }

    // Text from outside in a log line: it cannot start a line of its own,
    // hide what follows or reorder it, and a line has an end.
    void logLinesCannotBeForged_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logged");
        QTest::newRow("plain") << "cryo: note by ana at 2026: LN2 refilled"
                               << "cryo: note by ana at 2026: LN2 refilled";
        // A newline becomes the two characters backslash and n, so the text after it stays on the
        // same log line.
        QTest::newRow("a line of its own") << "http: wrong login for user x from 10.0.0.1\ncryo1 from 10.0.0.9"
                                           << "http: wrong login for user x from 10.0.0.1\\ncryo1 from 10.0.0.9";
        QTest::newRow("carriage return") << "note: a\rmonitor stopped"
                                         << "note: a\\rmonitor stopped";
        // ESC is written as \x1b, so no terminal control sequence reaches the log reader.
        QTest::newRow("terminal escapes") << QString("note: \x1b[2Jcleared") << "note: \\x1b[2Jcleared";
        QTest::newRow("a right-to-left override") << QString::fromUtf8("note: \u202Edeggol") << "note: \\u202edeggol";
        // A backslash is doubled, so escapes the logger writes cannot be told apart from text that
        // merely looks like one.
        QTest::newRow("a backslash stays readable") << "path C:\\n"
                                                    << "path C:\\\\n";
        QTest::newRow("tab and delete") << QString("a\tb\x7f") << "a\\tb\\x7f";
        // Printable characters of any script, emoji included, pass unchanged.
        QTest::newRow("words in any script") << QString::fromUtf8("note by Łukasz: 液体ヘリウム 🧊")
                                             << QString::fromUtf8("note by Łukasz: 液体ヘリウム 🧊");
        QTest::newRow("half a surrogate pair") << QString(QChar(0xd83e)) + "x"
                                               << "\\ud83ex";
        // Ten characters over the limit: the first MaxLogLineChars are kept, and the suffix counts
        // the 10 dropped.
        QTest::newRow("too long") << QString(MaxLogLineChars + 10, QLatin1Char('a'))
                                  << QString(MaxLogLineChars, QLatin1Char('a')) + " [10 more characters not logged]";
    }

    void logLinesCannotBeForged()
    {
        QFETCH(QString, message);
        QFETCH(QString, logged);
        // logSafe is compared exactly, so every character of each row's expected text must match.
        QCOMPARE(logSafe(message), logged);
    }
};

FROSTGAUGE_TEST_MAIN(MonitorConfigTest)
#include "test-monitor-config.moc"
