#pragma once

// The monitor's HTTP side: GNU libmicrohttpd in its external mode (epoll),
// driven from the Qt event loop by one socket notifier and one timer per
// listening address: no thread of ours. Requests go to a handler that answers
// them whole; a handler may open an event stream instead (Server-Sent
// Events), to which broadcast() appends. With users, every request needs a
// login (every write, when reading is public), verified off the loop (see
// LoginGate); wrong logins are logged without the password.

#include "monitor/common/monitor-config.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>

#include <functional>

class LoginGate;
class QSocketNotifier;
class QTimer;
struct MHD_Daemon;
struct MHD_Connection;

struct HttpRequest {
    QString method;
    QString path; // decoded, as the client asked
    QHash<QString, QString> query;
    QString user;    // who logged in; empty without users
    QString peer;    // the client's address
    QByteArray body; // a POST's, MaxBodyBytes at the most
    QByteArray contentType;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "text/plain; charset=utf-8";
    QByteArray body;
    bool stream = false; // body is the stream's first event; the connection stays open
    // A long body made a piece at a time as the client takes it (each call
    // the next piece, empty at the end; null for a failure): nothing waits
    // whole in memory, and the loop goes on between pieces.
    std::function<QByteArray(bool *failed)> pieces;
    QList<QPair<QByteArray, QByteArray>> headers;

    static HttpResponse text(int status, const QString &message);
    static HttpResponse json(const QByteArray &body);
};

class HttpServer : public QObject
{
    Q_OBJECT

public:
    // Clients at once, in all; the next is closed at once until one leaves.
    static constexpr int MaxConnections = 1000;
    // One address may hold this share of them at the most (250 of 1,000).
    static constexpr unsigned AddressShare = 4;
    // Every daemon runs at least this often, whatever its sockets say.
    static constexpr int WatchMs = 1000;
    // A request and its headers must fit in this much memory (431 or 414 beyond).
    static constexpr int ConnectionMemory = 32 * 1024;
    // Seconds a connection may stay idle (a stream is never idle: it gets a
    // comment every StreamKeepAliveMs).
    static constexpr int IdleTimeoutSeconds = 30;
    static constexpr int StreamKeepAliveMs = 15000;
    // What waits for a slow stream client at the most; beyond it, it is dropped.
    static constexpr int MaxStreamBacklog = 256 * 1024;
    // A POST's body at the most (413 beyond).
    static constexpr int MaxBodyBytes = 8 * 1024;

    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    HttpServer(const HttpConfig &config, Handler handler, QObject *parent = nullptr);
    ~HttpServer() override;

    // Before start: how long a connection may stay idle (IdleTimeoutSeconds
    // by default).
    void setIdleTimeout(int seconds) { m_idleTimeoutSeconds = seconds; }
    // Listens on every address; false with error naming the first that failed.
    bool start(QString *error);
    void stop();
    // Appends bytes (whole events) to every open stream.
    void broadcast(const QByteArray &event);
    int streamCount() const { return int(m_streams.size()); }
    int connectionCount() const;

    // libmicrohttpd's callbacks come back here.
    struct Stream;
    // state: the request's own, from its headers on.
    int answer(MHD_Connection *connection, const char *url, const char *method, void *state);
    void requestDone(void *state);
    long long readStream(Stream *stream, char *buffer, size_t max);
    void streamClosed(Stream *stream);

private:
    struct Listener {
        MHD_Daemon *daemon = nullptr;
        QSocketNotifier *notifier = nullptr;
        QTimer *timer = nullptr;
        int socket = -1;                 // the listening socket
        QSocketNotifier *full = nullptr; // on it, while the library is full
    };
    void run(Listener *listener);
    // A client knocks while the library is full (and so does not look):
    // closed at once, unless a place came free.
    void turnAway(Listener *listener);
    static unsigned currentConnections(MHD_Daemon *daemon);
    void runAll();
    // Whether the request may go on; queues the refusal when not.
    // reading: a GET or HEAD, which a public monitor serves without a login.
    // A login not verified lately is verified by a worker while the
    // connection sleeps; false then too, and the request comes again.
    bool loggedIn(MHD_Connection *connection, const QString &peer, bool reading, void *requestState, QString *user);
    void loginDecided(quint64 ticket, bool accepted);

    HttpConfig m_config;
    Handler m_handler;
    QByteArray m_tlsCert;
    QByteArray m_tlsKey;
    QVector<Listener> m_listeners;
    QVector<Stream *> m_streams;
    QTimer *m_keepAlive;
    QTimer *m_watch;
    int m_connectionLimit = MaxConnections;
    int m_idleTimeoutSeconds = IdleTimeoutSeconds;
    bool m_running = false;
    QElapsedTimer m_clock;
    LoginGate *m_gate;
    // Connections asleep while their login is verified, by ticket.
    struct Checking {
        MHD_Connection *connection;
        void *state;
        MHD_Daemon *daemon;
    };
    QHash<quint64, Checking> m_checking;
};
