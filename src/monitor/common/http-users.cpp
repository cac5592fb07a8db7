/*
 * Reads the dashboard's login file into name and hash pairs, and makes a stored hash from a
 * password with libsodium. readHttpUsers rejects the whole file on its first bad line, so the list
 * it fills is either complete or cleared and partly filled on failure.
 */
#include "monitor/common/http-users.h"

#include <QFile>

#include <sodium.h>

bool readHttpUsers(const QString &path, QVector<HttpUser> *users, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    // Files over 1 MiB are refused before being read whole into memory.
    if (file.size() > 1024 * 1024) {
        *error = QStringLiteral("%1 is too large for a password file").arg(path);
        return false;
    }
    users->clear();
    const QList<QByteArray> lines = file.readAll().split('\n');
    // i + 1 counts every line, blank and comment lines included, so the reported number matches
    // the file.
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const int colon = line.indexOf(':');
        const QString name = QString::fromUtf8(line.left(colon)).trimmed();
        const QByteArray hash = line.mid(colon + 1).trimmed();
        // colon <= 0 rejects a missing colon as well as an empty name; the size bound keeps the
        // hash, with its terminating zero byte, within libsodium's hash buffer.
        if (colon <= 0 || name.isEmpty() || !hash.startsWith("$argon2") || hash.size() >= int(crypto_pwhash_STRBYTES)) {
            *error = QStringLiteral("%1: line %2: takes NAME:HASH, the hash as frostgauge-monitor --hash-password "
                                    "prints it")
                         .arg(path)
                         .arg(i + 1);
            return false;
        }
        // Each name is compared with all earlier ones, so the second occurrence of a name is the
        // line reported.
        for (const HttpUser &user : qAsConst(*users)) {
            if (user.name == name) {
                *error = QStringLiteral("%1: line %2: user %3 again").arg(path).arg(i + 1).arg(name);
                return false;
            }
        }
        users->append({name, hash});
    }
    if (users->isEmpty()) {
        *error = QStringLiteral("%1 names no user").arg(path);
        return false;
    }
    return true;
}

QByteArray hashHttpPassword(const QByteArray &password)
{
    // sodium_init may run more than once; only a negative result means libsodium cannot work.
    if (sodium_init() < 0)
        return QByteArray();
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.constData(), quint64(password.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE)
        != 0)
        return QByteArray();
    // The hash buffer is zero-terminated by libsodium, so the QByteArray ends at the hash's last
    // character.
    return QByteArray(hash);
}
