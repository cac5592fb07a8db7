#include "monitor/web/login-gate.h"

#include <QThreadPool>

#include <sodium.h>

#include <algorithm>

namespace {

// Drops the copies a worker held of a password.
void wipe(QByteArray *bytes)
{
    if (!bytes->isEmpty())
        sodium_memzero(bytes->data(), size_t(bytes->size()));
}

// The maps of counts are kept to this many keys: a flood of made-up names
// or addresses costs bounded memory.
constexpr int MaxKeys = 10000;

} // namespace

LoginGate::LoginGate(const QVector<HttpUser> &users, std::function<qint64()> clock, QObject *parent)
    : QObject(parent), m_users(users), m_pool(new QThreadPool(this)), m_clock(std::move(clock))
{
    m_pool->setMaxThreadCount(Workers);
    if (sodium_init() < 0)
        m_users.clear(); // nobody can be verified: every login is refused
    m_secret.resize(crypto_generichash_KEYBYTES);
    randombytes_buf(m_secret.data(), size_t(m_secret.size()));
}

LoginGate::~LoginGate()
{
    // Hashes under way finish (a tenth of a second each); those waiting never start.
    m_pool->clear();
    m_pool->waitForDone();
}

QByteArray LoginGate::loginKey(const QString &user, const QByteArray &password) const
{
    QByteArray key(crypto_generichash_BYTES, '\0');
    QByteArray both = user.toUtf8() + '\0' + password;
    crypto_generichash(reinterpret_cast<unsigned char *>(key.data()), size_t(key.size()),
                       reinterpret_cast<const unsigned char *>(both.constData()), size_t(both.size()),
                       reinterpret_cast<const unsigned char *>(m_secret.constData()), size_t(m_secret.size()));
    wipe(&both);
    return key;
}

int LoginGate::recent(QVector<qint64> *times, qint64 nowMs)
{
    times->erase(std::remove_if(times->begin(), times->end(), [nowMs](qint64 at) { return nowMs - at > WindowMs; }),
                 times->end());
    return int(times->size());
}

void LoginGate::forgetOld(qint64 nowMs)
{
    for (QHash<QString, QVector<qint64>> *counts : {&m_wrongByAddress, &m_wrongByUser, &m_wrongByPair}) {
        if (counts->size() < MaxKeys)
            continue;
        for (auto it = counts->begin(); it != counts->end();)
            it = recent(&it.value(), nowMs) == 0 ? counts->erase(it) : std::next(it);
        if (counts->size() >= MaxKeys)
            counts->clear(); // a flood within a minute: the overall count still holds
    }
    if (m_goodLogins.size() >= MaxKeys)
        m_goodLogins.clear();
    if (m_trusted.size() >= MaxKeys)
        m_trusted.clear();
}

LoginGate::Verdict LoginGate::admit(const QString &user, const QByteArray &password, const QString &peer, qint64 nowMs,
                                    quint64 *ticket, QString *limit)
{
    m_nowMs = nowMs;
    forgetOld(nowMs);
    const QByteArray key = loginKey(user, password);
    const auto good = m_goodLogins.constFind(key);
    if (good != m_goodLogins.constEnd() && nowMs - good.value() < GoodLoginMs)
        return Verdict::Accepted;

    const QString pair = user + QLatin1Char('\n') + peer;
    const auto trustedAt = m_trusted.constFind(pair);
    const bool trusted = trustedAt != m_trusted.constEnd() && nowMs - trustedAt.value() < TrustedMs;
    QString exceeded;
    if (trusted) {
        // Its own count only: guesses for others, or from elsewhere, do not
        // hold it back.
        if (recent(&m_wrongByPair[pair], nowMs) >= PerAddress)
            exceeded = QStringLiteral("too many wrong logins for this user from %1").arg(peer);
    } else {
        if (recent(&m_wrongByAddress[peer], nowMs) >= PerAddress)
            exceeded = QStringLiteral("too many wrong logins from %1").arg(peer);
        else if (recent(&m_wrongByUser[user], nowMs) >= PerUser)
            exceeded = QStringLiteral("too many wrong logins for this user");
        else if (recent(&m_wrong, nowMs) >= Overall)
            exceeded = QStringLiteral("too many wrong logins on this monitor");
    }
    if (!exceeded.isEmpty()) {
        if (limit)
            *limit = exceeded;
        return Verdict::Limited;
    }
    if (m_pending.size() >= Workers + MaxWaiting && !trusted)
        return Verdict::Busy;

    // An unknown user is checked against a known user's hash, and refused
    // whatever the result: it costs the same time.
    QByteArray hash;
    bool known = false;
    for (const HttpUser &candidate : qAsConst(m_users)) {
        if (candidate.name == user) {
            hash = candidate.hash;
            known = true;
            break;
        }
    }
    if (!known && !m_users.isEmpty())
        hash = m_users.first().hash;
    *ticket = m_nextTicket++;
    m_pending.insert(*ticket, Pending{user, peer, key, known});
    const quint64 id = *ticket;
    QByteArray secret = password;
    secret.detach();
    m_pool->start(
        [this, id, hash, secret]() mutable {
            const bool matched =
                !hash.isEmpty()
                && crypto_pwhash_str_verify(hash.constData(), secret.constData(), quint64(secret.size())) == 0;
            wipe(&secret);
            // Back on the loop's thread; the gate waits for its workers before it goes.
            QMetaObject::invokeMethod(
                this, [this, id, matched] { finished(id, matched); }, Qt::QueuedConnection);
        },
        trusted ? 1 : 0);
    return Verdict::Pending;
}

void LoginGate::finished(quint64 ticket, bool matched)
{
    const auto found = m_pending.find(ticket);
    if (found == m_pending.end())
        return;
    const Pending pending = found.value();
    m_pending.erase(found);
    if (m_clock)
        m_nowMs = m_clock();
    const bool accepted = matched && pending.known;
    if (accepted) {
        m_goodLogins.insert(pending.key, m_nowMs);
        m_trusted.insert(pending.user + QLatin1Char('\n') + pending.peer, m_nowMs);
    } else {
        m_wrongByPair[pending.user + QLatin1Char('\n') + pending.peer].append(m_nowMs);
        m_wrongByAddress[pending.peer].append(m_nowMs);
        m_wrongByUser[pending.user].append(m_nowMs);
        m_wrong.append(m_nowMs);
    }
    emit decided(ticket, accepted);
}
