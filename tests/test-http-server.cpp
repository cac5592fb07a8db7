// The HTTP server in process, on the test's own event loop: what depends only
// on the server and its timers, with limits made short for the test.

#include "history/history-store.h"
#include "history/history-time.h"
#include "monitor/web/http-server.h"
#include "monitor/web/monitor-web.h"
#include "support/free-port.h"
#include "support/test-main.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>
#include <sys/resource.h>

class HttpServerTest : public QObject
{
    Q_OBJECT

private slots:
    // A connection that says nothing, one that stops halfway through its
    // headers and one kept alive after its answer are all let go once idle:
    // none holds one of the server's places for ever.
    void idleClientsAreLetGo()
    {
        HttpConfig config;
        config.enabled = true;
        const quint16 port = freePort();
        config.listen = {{QStringLiteral("127.0.0.1"), port}};
        int handled = 0;
        HttpServer server(config, [&](const HttpRequest &) {
            ++handled;
            return HttpResponse::text(200, QStringLiteral("ok"));
        });
        server.setIdleTimeout(1);
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QTcpSocket silent, halfway, kept;
        for (QTcpSocket *client : {&silent, &halfway, &kept})
            client->connectToHost(QStringLiteral("127.0.0.1"), port);
        QVERIFY(waitUntil([&] {
            return silent.state() == QAbstractSocket::ConnectedState
                   && halfway.state() == QAbstractSocket::ConnectedState
                   && kept.state() == QAbstractSocket::ConnectedState;
        }));
        halfway.write("GET /x HTTP/1.1\r\nHost: x\r\n");
        kept.write("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray keptAnswer;
        connect(&kept, &QTcpSocket::readyRead, this, [&] { keptAnswer += kept.readAll(); });
        QVERIFY(waitUntil([&] { return keptAnswer.contains("\r\n\r\nok"); }));
        QVERIFY(waitUntil([&] { return server.connectionCount() == 0; }));
        QVERIFY(waitUntil([&] {
            return silent.state() == QAbstractSocket::UnconnectedState
                   && halfway.state() == QAbstractSocket::UnconnectedState
                   && kept.state() == QAbstractSocket::UnconnectedState;
        }));
        QVERIFY(keptAnswer.startsWith("HTTP/1.1 200"));
        QVERIFY(!halfway.readAll().contains("200"));
        QVERIFY(silent.readAll().isEmpty());
        QCOMPARE(handled, 1);
    }

    // A full server whose clients all leave at once takes new ones again:
    // places freed while it was full must not leave it deaf. (The number of
    // places follows the files a process may open: the test lowers its own
    // limit so that twenty fill them.)
    void fullServerTakesClientsAgain()
    {
        rlimit files = {};
        ::getrlimit(RLIMIT_NOFILE, &files);
        const rlimit saved = files;
        files.rlim_cur = 128 + 20;
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &files) == 0);
        struct Restore {
            rlimit limit;
            ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
        } restore{saved};
        HttpConfig config;
        config.enabled = true;
        const quint16 port = freePort();
        config.listen = {{QStringLiteral("127.0.0.1"), port}};
        HttpServer server(config, [](const HttpRequest &) { return HttpResponse::text(200, QStringLiteral("ok")); });
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        ::setrlimit(RLIMIT_NOFILE, &saved);
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        // From four addresses: one holds a quarter of the places at the most.
        for (int i = 0; i < 20; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(1 + i / 5)));
            idle.back()->connectToHost(QStringLiteral("127.0.0.1"), port);
        }
        QVERIFY(waitUntil([&] { return server.connectionCount() == 20; }));
        for (const auto &client : idle)
            client->abort();
        QTcpSocket next;
        next.connectToHost(QStringLiteral("127.0.0.1"), port);
        next.write("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        connect(&next, &QTcpSocket::readyRead, this, [&] { answer += next.readAll(); });
        QVERIFY2(waitUntil([&] { return answer.contains("\r\n\r\nok"); }, limitMs(5000)),
                 qPrintable(QStringLiteral("no answer; %1 connections held").arg(server.connectionCount())));
    }

    // A thousand and ten idle clients, taken and let go twenty times: each
    // time the ten past the limit are closed at once (not left hanging),
    // and once all have left the server answers again.
    void overLimitEpisodes()
    {
        rlimit files = {};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_max < 2400)
            QSKIP("this system allows fewer than 2400 open files");
        HttpConfig config;
        config.enabled = true;
        const quint16 port = freePort();
        config.listen = {{QStringLiteral("127.0.0.1"), port}};
        HttpServer server(config, [](const HttpRequest &) { return HttpResponse::text(200, QStringLiteral("ok")); });
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        for (int episode = 0; episode < 20; ++episode) {
            std::vector<std::unique_ptr<QTcpSocket>> idle;
            int closed = 0;
            // From five addresses, 202 each: under an address's share, over the whole.
            for (int i = 0; i < HttpServer::MaxConnections + 10; ++i) {
                idle.push_back(std::make_unique<QTcpSocket>());
                QTcpSocket *client = idle.back().get();
                connect(client, &QTcpSocket::disconnected, this, [&closed] { ++closed; });
                client->bind(QHostAddress(QStringLiteral("127.0.0.%1").arg(1 + i % 5)));
                client->connectToHost(QStringLiteral("127.0.0.1"), port);
            }
            QVERIFY2(waitUntil([&] { return server.connectionCount() == HttpServer::MaxConnections && closed == 10; }),
                     qPrintable(QStringLiteral("episode %1: %2 held, %3 closed")
                                    .arg(episode)
                                    .arg(server.connectionCount())
                                    .arg(closed)));
            idle.clear();
            QTcpSocket next;
            next.connectToHost(QStringLiteral("127.0.0.1"), port);
            next.write("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
            QByteArray answer;
            connect(&next, &QTcpSocket::readyRead, this, [&] { answer += next.readAll(); });
            QVERIFY2(waitUntil([&] { return answer.contains("\r\n\r\nok"); }),
                     qPrintable(QStringLiteral("episode %1: no answer; %2 connections held")
                                    .arg(episode)
                                    .arg(server.connectionCount())));
        }
    }

    // A stream whose first event (the state of some thousands of
    // instruments) is larger than the backlog allowed behind it: the client
    // gets it whole and the events after it, not dropped at once.
    void largeFirstEventOfAStream()
    {
        HttpConfig config;
        config.enabled = true;
        const quint16 port = freePort();
        config.listen = {{QStringLiteral("127.0.0.1"), port}};
        // Larger than the sockets on both sides hold, so that most of it still
        // waits in the server when the next event comes.
        const QByteArray first = "data: " + QByteArray(HttpServer::MaxStreamBacklog * 64, 'x') + "\n\n";
        HttpServer server(config, [&](const HttpRequest &) {
            HttpResponse response;
            response.stream = true;
            response.body = first;
            return response;
        });
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QTcpSocket client;
        client.setReadBufferSize(4096); // a client that reads slowly
        client.connectToHost(QStringLiteral("127.0.0.1"), port);
        client.write("GET /api/stream HTTP/1.1\r\nHost: x\r\n\r\n");
        QVERIFY(waitUntil([&] { return server.streamCount() == 1; }));
        server.broadcast("data: next\n\n");
        client.setReadBufferSize(0);
        QByteArray received;
        connect(&client, &QTcpSocket::readyRead, this, [&] { received += client.readAll(); });
        received += client.readAll();
        QVERIFY2(waitUntil([&] { return received.contains("data: next"); }),
                 qPrintable(QStringLiteral("%1 bytes received").arg(received.size())));
        QVERIFY(received.count('x') >= first.size() - 10);
    }

    // A cool-down under way as the pages and Prometheus get it: with the
    // instrument in /api/instruments and, its estimates as times, in /metrics.
    void cooldownOnThePagesAndInMetrics()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("store.db")));
        MonitorConfig config;
        config.storePath = dir.filePath("store.db");
        InstrumentConfig cryo;
        cryo.name = QStringLiteral("cryo");
        config.instruments << cryo;
        MonitorWeb web(config, &store);
        CooldownEstimate estimate;
        estimate.cooling = true;
        estimate.startMs = 1800000000000;
        estimate.startKelvin = 295;
        estimate.nowMs = 1800000000000 + 3600000;
        estimate.nowKelvin = 120;
        MarkEstimate nitrogen;
        nitrogen.kelvin = 77;
        nitrogen.estimateMs = 1800000000000 + 5000000;
        nitrogen.earliestMs = 1800000000000 + 4800000;
        nitrogen.latestMs = 1800000000000 + 5400000;
        MarkEstimate helium;
        helium.kelvin = 4.2;
        helium.why = QStringLiteral("no estimate: fewer than 2 earlier cool-downs of cryo reached 4.2 K");
        estimate.marks = {nitrogen, helium};
        web.cooldown(QStringLiteral("cryo"), estimate);

        HttpRequest request;
        request.method = QStringLiteral("GET");
        request.path = QStringLiteral("/api/instruments");
        const QJsonObject cooldown =
            QJsonDocument::fromJson(web.handle(request).body).array().at(0)["cooldown"].toObject();
        QCOMPARE(cooldown["cooling"].toBool(), true);
        QCOMPARE(cooldown["marks"].toArray().at(0)["estimate"].toString(), isoTime(nitrogen.estimateMs));
        QCOMPARE(cooldown["marks"].toArray().at(1)["why"].toString(), helium.why);

        request.path = QStringLiteral("/metrics");
        const QByteArray metrics = web.handle(request).body;
        for (const char *line : {"frostgauge_cooldown_active{instrument=\"cryo\"} 1\n",
                                 "frostgauge_cooldown_mark_timestamp_seconds{instrument=\"cryo\",mark=\"77\","
                                 "bound=\"estimate\"} 1800005000\n",
                                 "frostgauge_cooldown_mark_timestamp_seconds{instrument=\"cryo\",mark=\"77\","
                                 "bound=\"earliest\"} 1800004800\n",
                                 "frostgauge_cooldown_mark_timestamp_seconds{instrument=\"cryo\",mark=\"77\","
                                 "bound=\"latest\"} 1800005400\n"})
            QVERIFY2(metrics.contains(line), metrics.constData());
        QVERIFY(!metrics.contains("mark=\"4.2\""));

        // Over: none under way.
        web.cooldown(QStringLiteral("cryo"), CooldownEstimate());
        QVERIFY(web.handle(request).body.contains("frostgauge_cooldown_active{instrument=\"cryo\"} 0\n"));
    }

    // A CSV download counted against its bound before a row is read, then
    // made piece by piece as the client takes it; the events the newest
    // thousand, in time order.
    void longAnswersBounded()
    {
        QTemporaryDir dir;
        HistoryStore store;
        QVERIFY(store.openForWriting(dir.filePath("store.db")));
        store.setMaxWaitingReadings(300000);
        constexpr qint64 Start = 1800000000000;
        for (qint64 i = 0; i < MonitorWeb::MaxCsvRows + 10; ++i)
            store.addReading(QStringLiteral("cryo"), Start + i * 100, 4.0 + double(i % 1000) / 1000);
        for (int i = 0; i < 1500; ++i)
            store.addEvent(QStringLiteral("cryo"), Start + i * 1000, EventKind::Note, QStringLiteral("note %1").arg(i));
        QVERIFY(store.commit());
        MonitorConfig config;
        config.storePath = dir.filePath("store.db");
        InstrumentConfig cryo;
        cryo.name = QStringLiteral("cryo");
        config.instruments << cryo;
        MonitorWeb web(config, &store);
        HttpRequest request;
        request.method = QStringLiteral("GET");
        request.path = QStringLiteral("/api/readings.csv");
        request.query = {
            {"instrument", "cryo"}, {"from", QString::number(Start)}, {"to", QString::number(Start + 1000000000LL)}};
        const HttpResponse tooMany = web.handle(request);
        QCOMPARE(tooMany.status, 413);
        QVERIFY(!tooMany.pieces);

        // 4,500 rows: eighteen pieces and the end, the same rows as the store's.
        request.query["to"] = QString::number(Start + 4499 * 100);
        const HttpResponse csv = web.handle(request);
        QCOMPARE(csv.status, 200);
        QVERIFY(csv.pieces);
        QByteArray body;
        int pieces = 0;
        bool failed = false;
        for (QByteArray piece; !(piece = csv.pieces(&failed)).isEmpty() && !failed; ++pieces)
            body += piece;
        QVERIFY(!failed);
        QCOMPARE(pieces, 4500 / MonitorWeb::CsvPieceRows);
        QByteArray expected = "time,instrument,temperature_K\n";
        store.readings(QStringLiteral("cryo"), Start, Start + 4499 * 100, [&](const StoredReading &reading) {
            expected += isoTime(reading.timeMs).toUtf8() + ",cryo," + QByteArray::number(reading.kelvin, 'f', 3) + '\n';
        });
        QCOMPARE(body.count('\n'), 4501);
        QCOMPARE(body, expected);

        request.path = QStringLiteral("/api/events");
        request.query = {{"from", QString::number(Start)}, {"to", QString::number(Start + 1000000000LL)}};
        const QJsonArray events = QJsonDocument::fromJson(web.handle(request).body).array();
        QCOMPARE(events.size(), MonitorWeb::MaxEvents);
        QCOMPARE(events.first()["detail"].toString(), QStringLiteral("note 500"));
        QCOMPARE(events.last()["detail"].toString(), QStringLiteral("note 1499"));
    }
};

FROSTGAUGE_TEST_MAIN(HttpServerTest)
#include "test-http-server.moc"
