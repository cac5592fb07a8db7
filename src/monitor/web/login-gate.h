#pragma once

// Who may log in to the dashboard, decided without stopping the event loop.
// A password hash costs a tenth of a second and 64 MiB by design: it is
// computed by a small pool of worker threads (pure CPU work on copies, no
// shared state), and the answer comes back as a signal. A login verified
// once is taken again at once for a while.
//
// Wrong logins are limited per address, per user name and overall, so that
// guessing from many addresses is slowed as much as from one. None of these
// limits holds back a login that has been right before: a name and password
// verified lately, or a user logging in from an address that user logged in
// from before (which goes to the front of the queue, and is limited only by
// its own wrong logins, PerAddress a minute). An unknown user costs
// a hash like a known one, so the time of the answer does not tell which
// names exist.

#include "monitor/common/monitor-config.h"

#include <QHash>
#include <QObject>
#include <QVector>

#include <functional>

class QThreadPool;

class LoginGate : public QObject
{
    Q_OBJECT

public:
    // Wrong logins within WindowMs before more are refused unverified.
    static constexpr int PerAddress = 5;
    static constexpr int PerUser = 10;
    static constexpr int Overall = 30;
    static constexpr qint64 WindowMs = 60 * 1000;
    // A verified name and password are taken without a hash for this long.
    static constexpr qint64 GoodLoginMs = 10 * 60 * 1000;
    // A user's address that logged in is trusted for this long.
    static constexpr qint64 TrustedMs = 7LL * 24 * 3600 * 1000;
    // Hashes at once, and waiting; beyond, a login is told to come back.
    static constexpr int Workers = 2;
    static constexpr int MaxWaiting = 16;

    enum class Verdict {
        Accepted,
        Wrong,
        Limited, // too many wrong logins lately (429)
        Busy,    // too many logins being verified (503)
        Pending, // verified by a worker: decided() says
    };

    // clock: the caller's time in ms, read when a verification ends (the time
    // of the last admit() without one).
    explicit LoginGate(const QVector<HttpUser> &users, std::function<qint64()> clock = nullptr,
                       QObject *parent = nullptr);
    ~LoginGate() override;

    // nowMs: the caller's clock (made up in tests). *ticket: for Pending.
    // *limit: what was exceeded, for Limited.
    Verdict admit(const QString &user, const QByteArray &password, const QString &peer, qint64 nowMs, quint64 *ticket,
                  QString *limit = nullptr);
    // Logins being verified or waiting for a worker.
    int verifying() const { return int(m_pending.size()); }

signals:
    void decided(quint64 ticket, bool accepted);

private:
    struct Pending {
        QString user;
        QString peer;
        QByteArray key;
        bool known = false;
    };
    // A keyed hash of name and password: the password itself is not kept.
    QByteArray loginKey(const QString &user, const QByteArray &password) const;
    void finished(quint64 ticket, bool matched);
    static int recent(QVector<qint64> *times, qint64 nowMs);
    void forgetOld(qint64 nowMs);

    QVector<HttpUser> m_users;
    QThreadPool *m_pool;
    QByteArray m_secret; // the key of loginKey, random per run
    QHash<QByteArray, qint64> m_goodLogins;
    QHash<QString, qint64> m_trusted; // "user\naddress" -> when it last logged in
    QHash<QString, QVector<qint64>> m_wrongByAddress;
    QHash<QString, QVector<qint64>> m_wrongByUser;
    QHash<QString, QVector<qint64>> m_wrongByPair; // of trusted pairs: "user\naddress"
    QVector<qint64> m_wrong;
    QHash<quint64, Pending> m_pending;
    quint64 m_nextTicket = 1;
    std::function<qint64()> m_clock;
    qint64 m_nowMs = 0;
};
