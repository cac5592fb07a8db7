/*
 * Reads the monitor's INI file into a MonitorConfig, stopping at the first problem with a message
 * naming file, section, key and, where it can, line, and collecting warnings for settings that are
 * allowed but risky. readMonitorConfig parses the file, refuses encoded values, sorts sections
 * into the fixed ones and the named instrument, source and alarm lists, then reads store, mqtt,
 * http, remote_write, instruments, sources and alarms in that order, because later readers check
 * against what earlier ones filled in. Checker holds the one error and every reader returns its
 * false. The MonitorConfig and InstrumentConfig members at the end derive series names, units and
 * display text from the instruments and their line protocols.
 */
#include "monitor/common/monitor-config.h"

#include "common/ini-file.h"
#include "monitor/common/http-users.h"
#include "monitor/common/payload-signature.h"

#include "device/port-list.h"
#include "drivers/driver-registry.h"
#include "drivers/port-stream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QUrl>

#include <arpa/inet.h>
#include <cmath>
#include <netinet/in.h>

QString HttpListen::text() const
{
    return (address.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2"))
        .arg(address)
        .arg(port);
}

namespace {

// The shortest period the instrument's RS-232 output takes, and the longest.
constexpr int ShortestPeriodMs = 100;
// The upper bound of period= for every driver but the line one, which takes LongestPollPeriodMs
// instead.
constexpr int LongestPeriodMs = 1000;
// A line instrument is asked at most ten times a second and at least once an hour.
constexpr int LongestPollPeriodMs = 3600 * 1000;

// Checks keys of one parsed file and keeps the first failure in error. It holds a reference to the
// IniFile, so the file must live as long as the checker. Every check returns false on failure, so
// a reader can pass its result straight up with return.
class Checker
{
public:
    Checker(const IniFile &file, const QString &path) : m_file(file), m_path(path) {}

    QString error;

    bool fail(const QString &section, const QString &key, const QString &message)
    {
        if (!error.isEmpty())
            return false;
        const IniEntry *entry = find(section, key);
        // A key absent from the file has no entry, so a "missing" message carries no line number.
        const QString line = entry ? QStringLiteral(" (line %1)").arg(entry->line) : QString();
        error = key.isEmpty() ? QStringLiteral("%1: [%2]: %3").arg(m_path, section, message)
                              : QStringLiteral("%1: [%2] %3: %4%5").arg(m_path, section, key, message, line);
        return false;
    }

    // Keys of the section that are not among the known ones are errors.
    bool onlyKnownKeys(const QString &section, const QStringList &known)
    {
        // A section absent from the file passes; the first unknown key fails and the message lists
        // the known ones.
        const IniSection *found = m_file.find(section);
        if (!found)
            return true;
        for (const IniEntry &entry : found->entries) {
            if (!known.contains(entry.key))
                return fail(section, entry.key,
                            QStringLiteral("unknown key (known: %1)").arg(known.join(QStringLiteral(", "))));
        }
        return true;
    }

    // True for a key written with an empty value too, e.g. "command=": callers that need a value
    // check text() for emptiness as well.
    bool has(const QString &section, const QString &key) const { return find(section, key); }

    // An absent key and an empty value both give an empty string; has() tells them apart.
    QString text(const QString &section, const QString &key) const
    {
        const IniEntry *entry = find(section, key);
        return entry ? entry->value : QString();
    }

    // Opened here as the service will, so that a file it may not read fails
    // the check and not the service an hour later; head gets its first 64 KiB.
    bool readableFile(const QString &section, const QString &key, const QString &path, QByteArray *head = nullptr)
    {
        // isFile turns away directories and missing paths before the open, so each gets its own
        // message.
        if (!QFileInfo(path).isFile())
            return fail(section, key, QStringLiteral("%1 is not a file").arg(path));
        QFile opened(path);
        if (!opened.open(QIODevice::ReadOnly))
            return fail(section, key, QStringLiteral("%1 cannot be read: %2").arg(path, opened.errorString()));
        if (head)
            *head = opened.read(64 * 1024);
        return true;
    }

    // The comparison is written negated so that NaN, for which every comparison is false, also
    // fails. On failure target keeps whatever default it had.
    bool number(const QString &section, const QString &key, double low, double high, double *target)
    {
        bool ok = false;
        const double value = text(section, key).toDouble(&ok);
        if (!ok || !(value >= low && value <= high))
            return fail(section, key, QStringLiteral("takes a number from %1 to %2").arg(low).arg(high));
        *target = value;
        return true;
    }

    // toInt fails on fractions such as "1.5" and on numbers beyond int's range, both reported with
    // the allowed range.
    bool whole(const QString &section, const QString &key, int low, int high, int *target)
    {
        bool ok = false;
        const int value = text(section, key).toInt(&ok);
        if (!ok || value < low || value > high)
            return fail(section, key, QStringLiteral("takes a whole number from %1 to %2").arg(low).arg(high));
        *target = value;
        return true;
    }

    // true or yes, false or no.
    bool boolean(const QString &section, const QString &key, bool *target)
    {
        // Lower-cased first, so "Yes" and "TRUE" pass; "1" and "0" do not.
        const QString value = text(section, key).toLower();
        if (value == QLatin1String("true") || value == QLatin1String("yes"))
            *target = true;
        else if (value == QLatin1String("false") || value == QLatin1String("no"))
            *target = false;
        else
            return fail(section, key, QStringLiteral("takes true or false"));
        return true;
    }

private:
    // An empty key finds nothing, which is how section-level failures come without a line number.
    const IniEntry *find(const QString &section, const QString &key) const
    {
        const IniSection *found = m_file.find(section);
        return found && !key.isEmpty() ? found->find(key) : nullptr;
    }

    const IniFile &m_file;
    QString m_path;
};

// Instrument and alarm names become topic levels and log words as written:
// nothing that MQTT reads as a wildcard or separator, no control character,
// and not the monitor's own level.
QString nameProblem(const QString &name)
{
    // Empty result means the name is acceptable; otherwise the first rule it breaks, checked
    // character by character.
    if (name.isEmpty())
        return QStringLiteral("a name is needed after the /");
    for (const QChar c : name) {
        if (c == QLatin1Char('+') || c == QLatin1Char('#') || c == QLatin1Char('/'))
            return QStringLiteral("a name may not hold +, # or / (it is an MQTT topic level)");
        // Other_Format takes in characters that do not show when printed, so a name cannot carry
        // them unseen in a topic or log.
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return QStringLiteral("a name may not hold control characters");
    }
    if (name == QLatin1String("monitor"))
        return QStringLiteral("monitor is the monitor's own topic level; choose another name");
    return QString();
}

// path is required; retention_days is optional, 1 to 36500, and when absent the MonitorConfig
// default stays.
bool readStore(Checker &check, MonitorConfig *config)
{
    const QString section = QStringLiteral("store");
    if (!check.onlyKnownKeys(section, {QStringLiteral("path"), QStringLiteral("retention_days")}))
        return false;
    config->storePath = check.text(section, QStringLiteral("path"));
    if (config->storePath.isEmpty())
        return check.fail(section, QStringLiteral("path"), QStringLiteral("is missing: where the history is kept"));
    if (check.has(section, QStringLiteral("retention_days")))
        return check.whole(section, QStringLiteral("retention_days"), 1, 36500, &config->retentionDays);
    return true;
}

// Topic wildcards and separators at the ends would make topics no subscriber expects.
bool topicPrefixOk(Checker &check, const QString &section, const QString &prefix)
{
    // An empty prefix fails as well. "lab/north" passes; "lab/", "/lab" and "lab/+" do not.
    if (prefix.isEmpty() || prefix.contains(QLatin1Char('+')) || prefix.contains(QLatin1Char('#'))
        || prefix.startsWith(QLatin1Char('/')) || prefix.endsWith(QLatin1Char('/')))
        return check.fail(section, QStringLiteral("topic_prefix"),
                          QStringLiteral("takes a topic without + or # and without a leading or trailing /"));
    return true;
}

// An empty client id passes here: readMqtt fills a default before calling this, and readSource
// refuses an empty one before.
bool clientIdOk(Checker &check, const QString &section, const QString &clientId)
{
    if (clientId.contains(QLatin1Char('+')) || clientId.contains(QLatin1Char('#'))
        || clientId.contains(QLatin1Char('/')))
        return check.fail(section, QStringLiteral("client_id"), QStringLiteral("may not hold +, # or /"));
    return true;
}

// Sets enabled before any check, so later readers see an [mqtt] section even when it has no port.
// Port 0 stands for unset and is filled at the end from tls(): 8883 when it holds, else 1883.
bool readMqtt(Checker &check, MqttConfig *mqtt)
{
    const QString section = QStringLiteral("mqtt");
    if (!check.onlyKnownKeys(section,
                             {QStringLiteral("host"), QStringLiteral("port"), QStringLiteral("client_id"),
                              QStringLiteral("topic_prefix"), QStringLiteral("qos"), QStringLiteral("username"),
                              QStringLiteral("password_file"), QStringLiteral("ca_file"), QStringLiteral("cert_file"),
                              QStringLiteral("key_file"), QStringLiteral("discovery"), QStringLiteral("signing_key")}))
        return false;
    mqtt->enabled = true;
    mqtt->host = check.text(section, QStringLiteral("host"));
    if (mqtt->host.isEmpty())
        return check.fail(section, QStringLiteral("host"), QStringLiteral("is missing: the broker's host name"));
    if (check.has(section, QStringLiteral("port"))
        && !check.whole(section, QStringLiteral("port"), 1, 65535, &mqtt->port))
        return false;
    mqtt->clientId = check.text(section, QStringLiteral("client_id"));
    // With host name cryo1 the default is "frostgauge-cryo1", then checked by clientIdOk like a
    // written one.
    if (mqtt->clientId.isEmpty())
        mqtt->clientId = QStringLiteral("frostgauge-") + QSysInfo::machineHostName();
    // Only a written topic_prefix replaces MqttConfig's default, and the default goes through
    // topicPrefixOk too.
    if (check.has(section, QStringLiteral("topic_prefix")))
        mqtt->topicPrefix = check.text(section, QStringLiteral("topic_prefix"));
    if (!topicPrefixOk(check, section, mqtt->topicPrefix) || !clientIdOk(check, section, mqtt->clientId))
        return false;
    if (check.has(section, QStringLiteral("qos")) && !check.whole(section, QStringLiteral("qos"), 0, 2, &mqtt->qos))
        return false;
    mqtt->username = check.text(section, QStringLiteral("username"));
    mqtt->passwordFile = check.text(section, QStringLiteral("password_file"));
    // A username alone is accepted; a password file without one is not.
    if (!mqtt->passwordFile.isEmpty() && mqtt->username.isEmpty())
        return check.fail(section, QStringLiteral("password_file"), QStringLiteral("goes with username"));
    mqtt->caFile = check.text(section, QStringLiteral("ca_file"));
    mqtt->certFile = check.text(section, QStringLiteral("cert_file"));
    mqtt->keyFile = check.text(section, QStringLiteral("key_file"));
    // Each file given is opened now, the first unreadable one reported with the system's reason.
    for (const auto &file :
         {qMakePair(QStringLiteral("password_file"), mqtt->passwordFile),
          qMakePair(QStringLiteral("ca_file"), mqtt->caFile), qMakePair(QStringLiteral("cert_file"), mqtt->certFile),
          qMakePair(QStringLiteral("key_file"), mqtt->keyFile)}) {
        if (!file.second.isEmpty() && !check.readableFile(section, file.first, file.second))
            return false;
    }
    // cert_file and key_file must come together, and a client certificate needs ca_file. The key
    // named is the one written: key_file alone names key_file; cert_file and key_file without
    // ca_file names cert_file.
    if ((mqtt->certFile.isEmpty() != mqtt->keyFile.isEmpty()) || (!mqtt->certFile.isEmpty() && mqtt->caFile.isEmpty()))
        return check.fail(section, mqtt->certFile.isEmpty() ? QStringLiteral("key_file") : QStringLiteral("cert_file"),
                          QStringLiteral("a client certificate needs cert_file, key_file and ca_file"));
    // The key file is opened first so a read error gets the system's reason; then
    // PayloadSignature's own parse supplies the message for a malformed key.
    const QString signingKey = check.text(section, QStringLiteral("signing_key"));
    if (!signingKey.isEmpty()) {
        if (!check.readableFile(section, QStringLiteral("signing_key"), signingKey))
            return false;
        QString problem;
        if (!PayloadSignature::readSecretKey(signingKey, &mqtt->signingKey, &problem))
            return check.fail(section, QStringLiteral("signing_key"), problem);
    }
    // Only the exact word homeassistant is taken; an absent or empty key leaves discovery off.
    const QString discovery = check.text(section, QStringLiteral("discovery"));
    if (!discovery.isEmpty() && discovery != QLatin1String("homeassistant"))
        return check.fail(section, QStringLiteral("discovery"), QStringLiteral("takes homeassistant"));
    mqtt->homeAssistant = !discovery.isEmpty();
    if (mqtt->port == 0)
        mqtt->port = mqtt->tls() ? 8883 : 1883;
    return true;
}

// Label names an engine takes, and none of those the monitor sets itself.
bool readRemoteLabels(Checker &check, const QString &section, RemoteWriteConfig *remote)
{
    // Each pair splits at its first '=', so "facility=north, room=B2" gives two labels, and a
    // value cannot contain a comma. "=x" (equals 0) and "facility" (no '=', equals -1) both fail,
    // as does any name beginning with __.
    static const QRegularExpression labelName(QStringLiteral("^[a-zA-Z_][a-zA-Z0-9_]*$"));
    const QStringList own{QStringLiteral("__name__"), QStringLiteral("instrument"), QStringLiteral("channel"),
                          QStringLiteral("unit"),     QStringLiteral("source"),     QStringLiteral("monitor")};
    const QString text = check.text(section, QStringLiteral("labels"));
    if (text.trimmed().isEmpty())
        return true;
    for (const QString &pair : text.split(QLatin1Char(','))) {
        const int equals = pair.indexOf(QLatin1Char('='));
        const QString name = pair.left(equals).trimmed();
        const QString value = pair.mid(equals + 1).trimmed();
        if (equals <= 0 || value.isEmpty() || !labelName.match(name).hasMatch() || name.startsWith(QLatin1String("__")))
            return check.fail(section, QStringLiteral("labels"),
                              QStringLiteral("takes NAME=VALUE pairs separated by commas (facility=north); '%1' is "
                                             "none (a name is letters, digits and _, not starting with a digit or __)")
                                  .arg(pair.trimmed()));
        if (own.contains(name))
            return check.fail(section, QStringLiteral("labels"),
                              QStringLiteral("%1 is a label the monitor sets itself").arg(name));
        remote->labels.append({name, value});
    }
    return true;
}

// The URL must parse strictly, with a host, an http or https scheme and no user info, since logins
// come from files. Username and password_file go together, and a bearer token excludes them.
// Secret files must hold more than white space and certificate files a PEM header, judged by their
// first 64 KiB. An http URL with a secret is only warned about.
bool readRemoteWrite(Checker &check, MonitorConfig *config)
{
    const QString section = QStringLiteral("remote_write");
    RemoteWriteConfig &remote = config->remoteWrite;
    if (!check.onlyKnownKeys(section, {QStringLiteral("url"), QStringLiteral("username"),
                                       QStringLiteral("password_file"), QStringLiteral("bearer_token_file"),
                                       QStringLiteral("ca_file"), QStringLiteral("cert_file"),
                                       QStringLiteral("key_file"), QStringLiteral("name"), QStringLiteral("labels")}))
        return false;
    remote.enabled = true;
    remote.url = check.text(section, QStringLiteral("url"));
    const QUrl url(remote.url, QUrl::StrictMode);
    if (remote.url.isEmpty() || !url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        || !url.userInfo().isEmpty())
        return check.fail(section, QStringLiteral("url"),
                          QStringLiteral("takes the engine's http:// or https:// address "
                                         "(http://127.0.0.1:8428/api/v1/write), without a login in it"));
    remote.username = check.text(section, QStringLiteral("username"));
    remote.passwordFile = check.text(section, QStringLiteral("password_file"));
    remote.bearerTokenFile = check.text(section, QStringLiteral("bearer_token_file"));
    if (remote.passwordFile.isEmpty() != remote.username.isEmpty())
        return check.fail(section,
                          remote.username.isEmpty() ? QStringLiteral("password_file") : QStringLiteral("username"),
                          QStringLiteral("username and password_file go together"));
    if (!remote.bearerTokenFile.isEmpty() && !remote.username.isEmpty())
        return check.fail(section, QStringLiteral("bearer_token_file"),
                          QStringLiteral("give a username with password_file, or a bearer_token_file, not both"));
    remote.caFile = check.text(section, QStringLiteral("ca_file"));
    remote.certFile = check.text(section, QStringLiteral("cert_file"));
    remote.keyFile = check.text(section, QStringLiteral("key_file"));
    for (const auto &file :
         {qMakePair(QStringLiteral("password_file"), remote.passwordFile),
          qMakePair(QStringLiteral("bearer_token_file"), remote.bearerTokenFile),
          qMakePair(QStringLiteral("ca_file"), remote.caFile), qMakePair(QStringLiteral("cert_file"), remote.certFile),
          qMakePair(QStringLiteral("key_file"), remote.keyFile)}) {
        // Declared inside the loop so each file's check sees only its own first bytes.
        QByteArray head;
        if (file.second.isEmpty())
            continue;
        if (!check.readableFile(section, file.first, file.second, &head))
            return false;
        if ((file.first == QLatin1String("password_file") || file.first == QLatin1String("bearer_token_file"))
            && head.trimmed().isEmpty())
            return check.fail(section, file.first, QStringLiteral("%1 is empty").arg(file.second));
        if ((file.first == QLatin1String("ca_file") || file.first == QLatin1String("cert_file")
             || file.first == QLatin1String("key_file"))
            && !head.contains("-----BEGIN "))
            return check.fail(section, file.first, QStringLiteral("%1 is not in PEM form").arg(file.second));
    }
    if (remote.certFile.isEmpty() != remote.keyFile.isEmpty())
        return check.fail(section, remote.certFile.isEmpty() ? QStringLiteral("key_file") : QStringLiteral("cert_file"),
                          QStringLiteral("a client certificate needs cert_file and key_file"));
    if (url.scheme() == QLatin1String("http") && (!remote.passwordFile.isEmpty() || !remote.bearerTokenFile.isEmpty()))
        config->warnings
            << QStringLiteral("[remote_write] url: %1 sends the password in the clear; use https").arg(remote.url);
    // The default name uses mqtt's client id, which is why readMonitorConfig reads [mqtt] before
    // [remote_write]; without mqtt it is the host name.
    remote.monitorName = check.text(section, QStringLiteral("name"));
    if (remote.monitorName.isEmpty())
        remote.monitorName = config->mqtt.enabled ? config->mqtt.clientId : QSysInfo::machineHostName();
    return readRemoteLabels(check, section, &remote);
}

bool parseListen(const QString &text, HttpListen *listen)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString address = text.left(colon);
    if (address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);
    else if (address.contains(QLatin1Char(':')))
        return false; // an IPv6 address goes in brackets
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return false;
    unsigned char bytes[sizeof(struct in6_addr)];
    const QByteArray raw = address.toLatin1();
    if (::inet_pton(AF_INET, raw.constData(), bytes) != 1 && ::inet_pton(AF_INET6, raw.constData(), bytes) != 1)
        return false;
    listen->address = address;
    listen->port = quint16(port);
    return true;
}

// Judged by the text alone: any 127.x address and "::1" count, while a longer spelling such as
// "0:0:0:0:0:0:0:1" does not and so draws a warning.
bool isLoopback(const QString &address)
{
    return address.startsWith(QLatin1String("127.")) || address == QLatin1String("::1");
}

// listen takes one or more addresses separated by white space or commas, each parsed by
// parseListen and refused when given twice. The password file is read whole now, public needs
// logins, TLS needs both files in PEM form, and each address reachable from outside gets a warning
// unless it has both TLS and logins.
bool readHttp(Checker &check, MonitorConfig *config)
{
    const QString section = QStringLiteral("http");
    HttpConfig &http = config->http;
    if (!check.onlyKnownKeys(section,
                             {QStringLiteral("listen"), QStringLiteral("password_file"), QStringLiteral("public"),
                              QStringLiteral("tls_cert"), QStringLiteral("tls_key")}))
        return false;
    http.enabled = true;
    const QStringList addresses = check.text(section, QStringLiteral("listen"))
                                      .split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
    if (addresses.isEmpty())
        return check.fail(section, QStringLiteral("listen"),
                          QStringLiteral("is missing: ADDRESS:PORT to serve on (127.0.0.1:8350)"));
    for (const QString &text : addresses) {
        HttpListen listen;
        if (!parseListen(text, &listen))
            return check.fail(section, QStringLiteral("listen"),
                              QStringLiteral("%1 is no ADDRESS:PORT (an IPv4 address, or an IPv6 one in brackets, "
                                             "and a port from 1 to 65535)")
                                  .arg(text));
        for (const HttpListen &other : qAsConst(http.listen)) {
            if (other.address == listen.address && other.port == listen.port)
                return check.fail(section, QStringLiteral("listen"), QStringLiteral("%1 is given twice").arg(text));
        }
        http.listen.append(listen);
    }
    http.passwordFile = check.text(section, QStringLiteral("password_file"));
    if (!http.passwordFile.isEmpty()) {
        QString error;
        if (!readHttpUsers(http.passwordFile, &http.users, &error))
            return check.fail(section, QStringLiteral("password_file"), error);
    }
    // Read only when written, so publicRead otherwise keeps HttpConfig's default.
    if (check.has(section, QStringLiteral("public"))) {
        if (!check.boolean(section, QStringLiteral("public"), &http.publicRead))
            return false;
        if (http.publicRead && http.users.isEmpty())
            return check.fail(section, QStringLiteral("public"),
                              QStringLiteral("goes with password_file (without logins every page is open already, "
                                             "and nobody can write)"));
    }
    http.tlsCert = check.text(section, QStringLiteral("tls_cert"));
    http.tlsKey = check.text(section, QStringLiteral("tls_key"));
    if (http.tlsCert.isEmpty() != http.tlsKey.isEmpty())
        return check.fail(section, http.tlsCert.isEmpty() ? QStringLiteral("tls_cert") : QStringLiteral("tls_key"),
                          QStringLiteral("TLS needs tls_cert and tls_key"));
    for (const auto &file :
         {qMakePair(QStringLiteral("tls_cert"), http.tlsCert), qMakePair(QStringLiteral("tls_key"), http.tlsKey)}) {
        QByteArray head;
        if (file.second.isEmpty())
            continue;
        if (!check.readableFile(section, file.first, file.second, &head))
            return false;
        if (!head.contains("-----BEGIN "))
            return check.fail(section, file.first, QStringLiteral("%1 is not in PEM form").arg(file.second));
    }
    for (const HttpListen &listen : qAsConst(http.listen)) {
        if (isLoopback(listen.address) || (http.tls() && !http.users.isEmpty()))
            continue;
        if (http.publicRead) {
            // Reading is open by choice; the logins for writing still cross the network.
            config->warnings << QStringLiteral("[http] listen: %1 is reachable beyond this computer without TLS; "
                                               "the logins for writing cross the network readable")
                                    .arg(listen.text());
            continue;
        }
        config->warnings << QStringLiteral("[http] listen: %1 is reachable beyond this computer %2; anyone who "
                                           "reaches it can read the readings")
                                .arg(listen.text(), http.users.isEmpty() ? QStringLiteral("without password_file")
                                                                         : QStringLiteral("without TLS"));
    }
    return true;
}

// A line instrument's protocol file, read whole here: --check shows each
// problem in it with its file, line, section and key.
bool readLineProtocol(Checker &check, const QString &section, InstrumentConfig *instrument)
{
    // The protocol is found by name or path and loaded whole, its errors passed on. serial= needs
    // an identify_reply with a serial group, so serial must be read before this is called.
    // channels= is a comma list of protocol channel names; an unknown one fails and a repeated one
    // is kept once.
    if (!check.has(section, QStringLiteral("protocol")))
        return check.fail(section, QStringLiteral("protocol"),
                          QStringLiteral("is missing: a line instrument's protocol file (a name or a path)"));
    QString error;
    const QString path = findLineProtocol(check.text(section, QStringLiteral("protocol")), &error);
    if (path.isEmpty() || !loadLineProtocol(path, &instrument->protocol, &error))
        return check.fail(section, QStringLiteral("protocol"), error);
    if (!instrument->serial.isEmpty()
        && !instrument->protocol.identifyReply.namedCaptureGroups().contains(QStringLiteral("serial")))
        return check.fail(section, QStringLiteral("serial"),
                          QStringLiteral("%1 does not say how the instrument tells its serial number (identify_reply "
                                         "with a (?<serial>...) group)")
                              .arg(path));
    if (check.has(section, QStringLiteral("channels"))) {
        const QStringList names = check.text(section, QStringLiteral("channels")).split(QLatin1Char(','));
        for (QString name : names) {
            name = name.trimmed();
            const bool known = std::any_of(instrument->protocol.channels.cbegin(), instrument->protocol.channels.cend(),
                                           [&](const LineChannel &channel) { return channel.name == name; });
            if (!known)
                return check.fail(section, QStringLiteral("channels"),
                                  QStringLiteral("%1 has no channel '%2'").arg(path, name));
            if (!instrument->channels.contains(name))
                instrument->channels << name;
        }
    }
    return true;
}

// An instrument of any other driver may not carry protocol or channels.
bool noLineKeys(Checker &check, const QString &section)
{
    for (const QString &key : {QStringLiteral("protocol"), QStringLiteral("channels")}) {
        if (check.has(section, key))
            return check.fail(section, key, QStringLiteral("goes with driver=line"));
    }
    return true;
}

bool readInstrument(Checker &check, const QString &name, MonitorConfig *config)
{
    const QString section = QStringLiteral("instrument/") + name;
    if (!check.onlyKnownKeys(section,
                             {QStringLiteral("driver"), QStringLiteral("port"), QStringLiteral("serial"),
                              QStringLiteral("period"), QStringLiteral("share"), QStringLiteral("maintenance_limit"),
                              QStringLiteral("protocol"), QStringLiteral("channels")}))
        return false;
    InstrumentConfig instrument;
    instrument.name = name;
    if (check.has(section, QStringLiteral("driver"))) {
        instrument.driver = check.text(section, QStringLiteral("driver"));
        if (!instrumentDriverNames().contains(instrument.driver))
            return check.fail(section, QStringLiteral("driver"),
                              QStringLiteral("%1 is not a driver this monitor has (%2)")
                                  .arg(instrument.driver, instrumentDriverNames().join(QLatin1String(", "))));
    }
    instrument.port = check.text(section, QStringLiteral("port"));
    if (instrument.port.isEmpty())
        return check.fail(section, QStringLiteral("port"),
                          QStringLiteral("is missing: the device path of the instrument (or tcp://HOST:PORT)"));
    if (PortStream::isTcp(instrument.port)) {
        QString host;
        quint16 number = 0;
        QString why;
        if (!PortStream::parseTcp(instrument.port, &host, &number, &why))
            return check.fail(section, QStringLiteral("port"), why);
    }
    instrument.serial = check.text(section, QStringLiteral("serial"));
    const bool line = instrument.driver == QLatin1String(LineInstrumentDriver);
    if (check.has(section, QStringLiteral("period"))
        && !check.whole(section, QStringLiteral("period"), ShortestPeriodMs,
                        line ? LongestPollPeriodMs : LongestPeriodMs, &instrument.period))
        return false;
    if (line ? !readLineProtocol(check, section, &instrument) : !noLineKeys(check, section))
        return false;
    if (check.has(section, QStringLiteral("maintenance_limit"))
        && !check.whole(section, QStringLiteral("maintenance_limit"), 1, 86400, &instrument.maintenanceLimitSeconds))
        return false;
    instrument.share = check.text(section, QStringLiteral("share"));
    if (check.has(section, QStringLiteral("share"))) {
        if (!QDir::isAbsolutePath(instrument.share) || instrument.share.endsWith(QLatin1Char('/')))
            return check.fail(
                section, QStringLiteral("share"),
                QStringLiteral("takes the absolute path of the link to make (/run/frostgauge/%1)").arg(name));
        instrument.share = QDir::cleanPath(instrument.share);
    }
    if (line && !instrument.share.isEmpty())
        return check.fail(section, QStringLiteral("share"),
                          QStringLiteral("a line instrument is not shared: a client's questions would take its "
                                         "answers"));
    const QStringList series = instrument.series();
    // Compared only with instruments already read, so each pair is checked once and the later
    // section is the one blamed: overlapping series names, the same port text, or the same share.
    for (const InstrumentConfig &other : qAsConst(config->instruments)) {
        for (const QString &name : series) {
            if (other.series().contains(name))
                return check.fail(
                    section, line ? QStringLiteral("protocol") : QString(),
                    QStringLiteral("its series %1 is a series of instrument %2 too").arg(name, other.name));
        }
        // Ports are compared as written; two paths to one device are caught only by warnTwice, as
        // a warning.
        if (other.port == instrument.port)
            return check.fail(section, QStringLiteral("port"),
                              QStringLiteral("%1 is the port of instrument %2 too").arg(instrument.port, other.name));
        if (!instrument.share.isEmpty() && QDir::cleanPath(other.share) == QDir::cleanPath(instrument.share))
            return check.fail(
                section, QStringLiteral("share"),
                QStringLiteral("%1 is the shared port of instrument %2 too").arg(instrument.share, other.name));
    }
    config->instruments.append(instrument);
    return true;
}

// A shared port's link replaces only what the monitor made itself: never a
// device, another instrument's port or a file someone else put there.
bool checkShares(Checker &check, const MonitorConfig &config)
{
    // Runs after all instruments are read, so a share is compared with every port, later ones
    // included; the share is already cleaned, the other ports are cleaned for the comparison. An
    // existing path must be a link isSharedPortLink accepts; isSymLink also catches a dangling
    // link, which exists() does not see.
    for (const InstrumentConfig &instrument : config.instruments) {
        if (instrument.share.isEmpty())
            continue;
        const QString section = QStringLiteral("instrument/") + instrument.name;
        const QString key = QStringLiteral("share");
        for (const InstrumentConfig &other : config.instruments) {
            if (QDir::cleanPath(other.port) == instrument.share)
                return check.fail(section, key,
                                  other.name == instrument.name
                                      ? QStringLiteral("is the instrument's port itself")
                                      : QStringLiteral("%1 is the port of instrument %2").arg(other.port, other.name));
        }
        // "/dev" itself and anything below it fail; "/devices" does not, since the test is for
        // "/dev/".
        if (instrument.share == QLatin1String("/dev") || instrument.share.startsWith(QLatin1String("/dev/")))
            return check.fail(section, key,
                              QStringLiteral("%1 is inside /dev, where devices live").arg(instrument.share));
        const QFileInfo existing(instrument.share);
        if ((existing.exists() || existing.isSymLink()) && !isSharedPortLink(instrument.share))
            return check.fail(
                section, key,
                QStringLiteral("%1 exists and is not a shared port's link; it is left as it is").arg(instrument.share));
    }
    return true;
}

// One instrument under two names (the same serial number, or one port by two
// paths) would be read twice, or refused on one of them: said at --check.
void warnTwice(MonitorConfig *config)
{
    // TCP ports are compared lower-cased; device paths are resolved through links, so /dev/ttyUSB0
    // and a link in /dev/serial pointing to it match. A path that does not exist has no canonical
    // form and is compared cleaned.
    const auto where = [](const InstrumentConfig &instrument) {
        if (PortStream::isTcp(instrument.port))
            return instrument.port.toLower();
        const QString canonical = QFileInfo(instrument.port).canonicalFilePath();
        return canonical.isEmpty() ? QDir::cleanPath(instrument.port) : canonical;
    };
    const QVector<InstrumentConfig> &all = config->instruments;
    // Each pair once, i before j, naming the later instrument; only warnings, the configuration
    // still loads.
    for (int i = 0; i < all.size(); ++i) {
        for (int j = i + 1; j < all.size(); ++j) {
            const InstrumentConfig &a = all.at(i);
            const InstrumentConfig &b = all.at(j);
            // An empty serial matches nothing, so instruments without serial= are never paired by
            // it.
            if (!a.serial.isEmpty() && a.serial == b.serial)
                config->warnings << QStringLiteral("[instrument/%1] serial: %2 is instrument %3's serial number too; "
                                                   "one instrument cannot be two, so one of them will be refused")
                                        .arg(b.name, b.serial, a.name);
            if (where(a) == where(b))
                config->warnings << QStringLiteral("[instrument/%1] port: %2 is the port of instrument %3 (%4) too; "
                                                   "one port is read by one instrument")
                                        .arg(b.name, b.port, a.name, a.port);
        }
    }
}

// Needs [mqtt], read earlier. client_id is required and checked like this monitor's; topic_prefix
// is the written one or SourceConfig's default, checked the same way. A source may use this
// monitor's own prefix only when this monitor has no instruments, known because instruments are
// read before sources; prefixes must differ between sources.
bool readSource(Checker &check, const QString &name, MonitorConfig *config)
{
    const QString section = QStringLiteral("source/") + name;
    if (!check.onlyKnownKeys(section, {QStringLiteral("client_id"), QStringLiteral("topic_prefix"),
                                       QStringLiteral("instruments"), QStringLiteral("public_key")}))
        return false;
    if (!config->mqtt.enabled)
        return check.fail(section, QString(),
                          QStringLiteral("a source is read through the broker of an [mqtt] section, "
                                         "which is missing"));
    SourceConfig source;
    source.name = name;
    source.clientId = check.text(section, QStringLiteral("client_id"));
    if (source.clientId.isEmpty())
        return check.fail(section, QStringLiteral("client_id"),
                          QStringLiteral("is missing: the client_id of the source's monitor"));
    if (!clientIdOk(check, section, source.clientId))
        return false;
    if (check.has(section, QStringLiteral("topic_prefix")))
        source.topicPrefix = check.text(section, QStringLiteral("topic_prefix"));
    if (!topicPrefixOk(check, section, source.topicPrefix))
        return false;
    if (check.has(section, QStringLiteral("public_key"))
        && !PayloadSignature::parsePublicKey(check.text(section, QStringLiteral("public_key")), &source.publicKey))
        return check.fail(section, QStringLiteral("public_key"),
                          QStringLiteral("takes the source's public key as frostgauge-monitor --make-key prints it "
                                         "(32 bytes in Base64)"));
    // This monitor's own topics, or another source's, would be archived twice or mixed up.
    if (source.topicPrefix == config->mqtt.topicPrefix && !config->instruments.isEmpty())
        return check.fail(section, QStringLiteral("topic_prefix"),
                          QStringLiteral("%1 is this monitor's own topic_prefix; each lab's monitor needs a prefix "
                                         "of its own")
                              .arg(source.topicPrefix));
    for (const SourceConfig &other : qAsConst(config->sources)) {
        if (other.topicPrefix == source.topicPrefix)
            return check.fail(
                section, QStringLiteral("topic_prefix"),
                QStringLiteral("%1 is the topic_prefix of source %2 too").arg(source.topicPrefix, other.name));
    }
    if (check.has(section, QStringLiteral("instruments"))) {
        // "a, b" gives "a" and "b"; "a,,b" fails on the empty name; each name obeys the
        // section-name rules and may appear once. An empty list is later taken to accept any
        // instrument of the source.
        for (const QString &item : check.text(section, QStringLiteral("instruments")).split(QLatin1Char(','))) {
            const QString instrument = item.trimmed();
            const QString problem = nameProblem(instrument);
            if (!problem.isEmpty())
                return check.fail(section, QStringLiteral("instruments"),
                                  instrument.isEmpty() ? QStringLiteral("an empty name in the list") : problem);
            if (source.instruments.contains(instrument))
                return check.fail(section, QStringLiteral("instruments"),
                                  QStringLiteral("%1 is listed twice").arg(instrument));
            source.instruments.append(instrument);
        }
    }
    config->sources.append(source);
    return true;
}

// An alarm's instrument: a local one, or SOURCE/INSTRUMENT of a source that
// archives it. Empty when known, else why not.
QString unknownInstrument(const MonitorConfig &config, const QString &name)
{
    // Local instruments first: a series name matches; the bare name of an instrument with channels
    // fails with the list to choose from. A non-line instrument's only series is its name, so it
    // matches at the first test. Otherwise SOURCE/INSTRUMENT splits at the first slash; the part
    // after it must itself be a valid name, so "lab/a/b" fails.
    if (name.isEmpty())
        return QStringLiteral("is missing: the instrument the alarm watches");
    for (const InstrumentConfig &instrument : config.instruments) {
        if (instrument.series().contains(name))
            return QString();
        if (instrument.name == name)
            return QStringLiteral("%1 has channels: name one (%2)")
                .arg(name, instrument.series().join(QLatin1String(", ")));
    }
    const int slash = name.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral("no [instrument/%1] section").arg(name);
    const QString remote = name.mid(slash + 1);
    for (const SourceConfig &source : config.sources) {
        if (source.name != name.left(slash))
            continue;
        if (!nameProblem(remote).isEmpty())
            return nameProblem(remote);
        if (!source.instruments.isEmpty() && !source.instruments.contains(remote))
            return QStringLiteral("%1 is not in the instruments= of [source/%2]").arg(remote, source.name);
        return QString();
    }
    return QStringLiteral("no [source/%1] section for %2").arg(name.left(slash), name);
}

// Alarms are read last since their instruments may be local or of a source. Exactly one kind must
// be given; above and below together count as one, as do rate_above and rate_below. Example:
// above=4 with silence=60 counts 2 and fails. kind is set here only for rate, silence and lost.
bool readAlarm(Checker &check, const QString &name, MonitorConfig *config)
{
    const QString section = QStringLiteral("alarm/") + name;
    if (!check.onlyKnownKeys(section,
                             {QStringLiteral("instrument"), QStringLiteral("above"), QStringLiteral("below"),
                              QStringLiteral("hysteresis"), QStringLiteral("hold"), QStringLiteral("silence"),
                              QStringLiteral("lost"), QStringLiteral("command"), QStringLiteral("command_timeout"),
                              QStringLiteral("repeat"), QStringLiteral("state"), QStringLiteral("rate_above"),
                              QStringLiteral("rate_below"), QStringLiteral("rate_window"), QStringLiteral("arm_below"),
                              QStringLiteral("disarm_above")}))
        return false;
    AlarmConfig alarm;
    alarm.name = name;
    alarm.instrument = check.text(section, QStringLiteral("instrument"));
    const QString unknown = unknownInstrument(*config, alarm.instrument);
    if (!unknown.isEmpty())
        return check.fail(section, QStringLiteral("instrument"), unknown);

    // Temperatures up to ten million kelvin, periods up to a day.
    const double hottest = 1e7;
    alarm.hasAbove = check.has(section, QStringLiteral("above"));
    alarm.hasBelow = check.has(section, QStringLiteral("below"));
    const bool silence = check.has(section, QStringLiteral("silence"));
    const bool lost = check.has(section, QStringLiteral("lost"));
    alarm.hasState = check.has(section, QStringLiteral("state"));
    alarm.hasRateAbove = check.has(section, QStringLiteral("rate_above"));
    alarm.hasRateBelow = check.has(section, QStringLiteral("rate_below"));
    const bool rate = alarm.hasRateAbove || alarm.hasRateBelow;
    const int kinds =
        int(alarm.hasAbove || alarm.hasBelow) + int(rate) + int(silence) + int(lost) + int(alarm.hasState);
    if (kinds != 1)
        return check.fail(section, QString(),
                          QStringLiteral("give one of above/below, rate_above/rate_below, state, silence or lost (%1 "
                                         "given)")
                              .arg(kinds));
    if (rate) {
        alarm.kind = AlarmConfig::Rate;
        // Rates run up to a million per minute either way; with both bounds, rate_below must be
        // strictly lower.
        const double fastest = 1e6; // per minute
        if ((alarm.hasRateAbove
             && !check.number(section, QStringLiteral("rate_above"), -fastest, fastest, &alarm.rateAbove))
            || (alarm.hasRateBelow
                && !check.number(section, QStringLiteral("rate_below"), -fastest, fastest, &alarm.rateBelow)))
            return false;
        if (alarm.hasRateAbove && alarm.hasRateBelow && alarm.rateBelow >= alarm.rateAbove)
            return check.fail(section, QStringLiteral("rate_below"), QStringLiteral("must be lower than rate_above"));
    }
    // rate_window, in seconds from 1 to 86400 and fractional allowed, is accepted only with a rate
    // alarm.
    if (check.has(section, QStringLiteral("rate_window"))) {
        if (!rate)
            return check.fail(section, QStringLiteral("rate_window"),
                              QStringLiteral("goes with rate_above or rate_below"));
        if (!check.number(section, QStringLiteral("rate_window"), 1, 86400, &alarm.rateWindowSeconds))
            return false;
    }
    // arm_below goes with threshold and rate alarms; disarm_above needs arm_below and must be
    // strictly higher: arm_below=10 with disarm_above=10 fails, 12 passes.
    alarm.hasArmBelow = check.has(section, QStringLiteral("arm_below"));
    alarm.hasDisarmAbove = check.has(section, QStringLiteral("disarm_above"));
    if (alarm.hasArmBelow) {
        if (!alarm.hasAbove && !alarm.hasBelow && !rate)
            return check.fail(section, QStringLiteral("arm_below"),
                              QStringLiteral("goes with above, below, rate_above or rate_below"));
        if (!check.number(section, QStringLiteral("arm_below"), -hottest, hottest, &alarm.armBelow))
            return false;
    }
    if (alarm.hasDisarmAbove) {
        if (!alarm.hasArmBelow)
            return check.fail(section, QStringLiteral("disarm_above"), QStringLiteral("goes with arm_below"));
        if (!check.number(section, QStringLiteral("disarm_above"), -hottest, hottest, &alarm.disarmAbove))
            return false;
        if (alarm.disarmAbove <= alarm.armBelow)
            return check.fail(section, QStringLiteral("disarm_above"), QStringLiteral("must be higher than arm_below"));
    }
    // The instrument must be a line channel with states=; the state is matched exactly, case
    // included, and its number kept in stateValue. Example: states off=0 and on=1 with state=on
    // gives stateValue 1; state=On fails and lists "off, on".
    if (alarm.hasState) {
        const LineChannel *channel = config->lineChannel(alarm.instrument);
        if (!channel || channel->states.isEmpty())
            return check.fail(section, QStringLiteral("state"),
                              QStringLiteral("%1 is no channel with states=").arg(alarm.instrument));
        alarm.state = check.text(section, QStringLiteral("state"));
        QStringList words;
        for (const auto &state : channel->states) {
            words << state.first;
            if (state.first == alarm.state)
                alarm.stateValue = state.second;
        }
        if (!words.contains(alarm.state))
            return check.fail(section, QStringLiteral("state"),
                              QStringLiteral("%1 is none of the states of %2 (%3)")
                                  .arg(alarm.state, alarm.instrument, words.join(QLatin1String(", "))));
    }
    // above and below are parsed only now; with both, below must be strictly lower: above=300 with
    // below=300 fails.
    if (alarm.hasAbove && !check.number(section, QStringLiteral("above"), -hottest, hottest, &alarm.above))
        return false;
    if (alarm.hasBelow && !check.number(section, QStringLiteral("below"), -hottest, hottest, &alarm.below))
        return false;
    if (alarm.hasAbove && alarm.hasBelow && alarm.below >= alarm.above)
        return check.fail(section, QStringLiteral("below"), QStringLiteral("must be lower than above"));
    // hysteresis, from 0 to the same ten-million bound, is refused for silence, lost and state
    // alarms.
    if (check.has(section, QStringLiteral("hysteresis"))) {
        if (!alarm.hasAbove && !alarm.hasBelow && !rate)
            return check.fail(section, QStringLiteral("hysteresis"),
                              QStringLiteral("goes with above, below, rate_above or rate_below"));
        if (!check.number(section, QStringLiteral("hysteresis"), 0, hottest, &alarm.hysteresis))
            return false;
    }
    // hold is allowed for every kind, from 0 to a day in seconds.
    if (check.has(section, QStringLiteral("hold"))
        && !check.number(section, QStringLiteral("hold"), 0, 86400, &alarm.holdSeconds))
        return false;
    if (silence) {
        alarm.kind = AlarmConfig::Silence;
        // At least a tenth of a second of silence, at most a day.
        if (!check.number(section, QStringLiteral("silence"), 0.1, 86400, &alarm.silenceSeconds))
            return false;
    } else if (lost) {
        alarm.kind = AlarmConfig::Lost;
        // Only true or yes; false or no is refused, so a lost alarm is on whenever written.
        const QString value = check.text(section, QStringLiteral("lost")).toLower();
        if (value != QLatin1String("true") && value != QLatin1String("yes"))
            return check.fail(section, QStringLiteral("lost"),
                              QStringLiteral("takes true (an alarm while the instrument is lost)"));
    }
    // A command= written empty fails; command_timeout (1 s to a day) and repeat (10 s to a day)
    // are accepted only with a command.
    alarm.command = check.text(section, QStringLiteral("command"));
    if (check.has(section, QStringLiteral("command")) && alarm.command.isEmpty())
        return check.fail(section, QStringLiteral("command"), QStringLiteral("is empty"));
    if (check.has(section, QStringLiteral("command_timeout"))) {
        if (alarm.command.isEmpty())
            return check.fail(section, QStringLiteral("command_timeout"), QStringLiteral("goes with command"));
        if (!check.number(section, QStringLiteral("command_timeout"), 1, 86400, &alarm.commandTimeoutSeconds))
            return false;
    }
    if (check.has(section, QStringLiteral("repeat"))) {
        if (alarm.command.isEmpty())
            return check.fail(section, QStringLiteral("repeat"), QStringLiteral("goes with command"));
        if (!check.number(section, QStringLiteral("repeat"), 10, 86400, &alarm.repeatSeconds))
            return false;
    }
    config->alarms.append(alarm);
    return true;
}

} // namespace

// The first state whose number equals value exactly; 1.0000001 does not match 1. Empty when none
// does.
QString SeriesInfo::stateWord(double value) const
{
    for (const auto &state : states) {
        if (state.second == value)
            return state.first;
    }
    return QString();
}

// Every local instrument's series, in the order the instruments were read.
QVector<SeriesInfo> MonitorConfig::localSeries() const
{
    QVector<SeriesInfo> all;
    for (const InstrumentConfig &instrument : instruments)
        all += instrument.seriesInfo();
    return all;
}

// Only line-driver instruments whose name plus ':' begins the series are searched, then the
// channel whose series name is exactly the one asked. All of the protocol's channels are searched,
// not only those channels= selects. The pointer points into this config's instruments.
const LineChannel *MonitorConfig::lineChannel(const QString &series) const
{
    for (const InstrumentConfig &instrument : instruments) {
        if (instrument.driver != QLatin1String(LineInstrumentDriver) || !series.startsWith(instrument.name + ':'))
            continue;
        for (const LineChannel &channel : instrument.protocol.channels) {
            if (channelSeriesName(instrument.name, channel.name) == series)
                return &channel;
        }
    }
    return nullptr;
}

// "K" for anything that is no line channel: a non-line instrument, a SOURCE/INSTRUMENT name or an
// unknown one.
QString MonitorConfig::unitOf(const QString &series) const
{
    const LineChannel *channel = lineChannel(series);
    return channel ? channel->unit : QStringLiteral("K");
}

// Not a line channel: kelvin with three decimals, 4.2 giving "4.200 K". A line channel: its state
// word on an exact match, else six significant digits and the unit, 1234.5678 with unit mbar
// giving "1234.57 mbar"; an empty unit leaves the number alone.
QString MonitorConfig::valueText(const QString &series, double value) const
{
    const LineChannel *channel = lineChannel(series);
    if (!channel)
        return QStringLiteral("%1 K").arg(value, 0, 'f', 3);
    for (const auto &state : channel->states) {
        if (state.second == value)
            return state.first;
    }
    const QString number = QString::number(value, 'g', 6);
    return channel->unit.isEmpty() ? number : QStringLiteral("%1 %2").arg(number, channel->unit);
}

// A non-line instrument gives one series, named after the instrument, with no channel, in K and
// without states. A line instrument gives one per protocol channel in the protocol's order,
// narrowed to channels= when that is given.
QVector<SeriesInfo> InstrumentConfig::seriesInfo() const
{
    if (driver != QLatin1String(LineInstrumentDriver))
        return {{name, name, QString(), QStringLiteral("K"), {}}};
    QVector<SeriesInfo> all;
    for (const LineChannel &channel : protocol.channels) {
        if (channels.isEmpty() || channels.contains(channel.name))
            all.append({channelSeriesName(name, channel.name), name, channel.name, channel.unit, channel.states});
    }
    return all;
}

// Just the names of seriesInfo(), in its order.
QStringList InstrumentConfig::series() const
{
    QStringList names;
    for (const SeriesInfo &info : seriesInfo())
        names << info.name;
    return names;
}

// The file is checked for type, readability and size before opening, and at most 1 MiB and one
// byte are read. config is reset so no value of an earlier read or earlier caller remains. The
// Checker refers to ini, which lives to the end of this function.
bool readMonitorConfig(const QString &path, MonitorConfig *config, QString *error)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        *error = QStringLiteral("%1: %2").arg(path, info.exists() ? QStringLiteral("not a readable file")
                                                                  : QStringLiteral("no such file"));
        return false;
    }
    if (info.size() > 1024 * 1024) {
        *error = QStringLiteral("%1: %2 bytes, too large for a configuration").arg(path).arg(info.size());
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    IniFile ini;
    QString problem;
    if (!parseIni(file.read(1024 * 1024 + 1), &ini, &problem)) {
        *error = QStringLiteral("%1: %2").arg(path, problem);
        return false;
    }
    Checker check(ini, path);
    *config = MonitorConfig();
    config->path = path;

    // Values are taken as written; an encoded form of another program's INI
    // writer would be taken for text and quietly mean something else.
    static const QRegularExpression encoded(QStringLiteral("^@[A-Za-z]+\\("));
    // A value such as "@Variant(...)" is reported as "@Variant(" with its section, a keyless
    // section shown as General; this returns at once, so the error is copied out here.
    for (const IniSection &section : qAsConst(ini.sections)) {
        for (const IniEntry &entry : section.entries) {
            if (!encoded.match(entry.value).hasMatch())
                continue;
            check.fail(section.name.isEmpty() ? QStringLiteral("General") : section.name, entry.key,
                       QStringLiteral("an encoded value (%1...) is not read; write the value itself")
                           .arg(entry.value.left(entry.value.indexOf(QLatin1Char('(')) + 1)));
            *error = check.error;
            return false;
        }
    }

    // Sorts the sections, stopping at the first failure. Keys before any section fail, naming the
    // first. "instrument/fridge" adds fridge to instruments; "alarm/a/b" fails since "a/b" holds a
    // slash; "store/x" is an unknown section; "instrument" alone must take a name. The four fixed
    // sections are read below.
    bool ok = true;
    QStringList instruments, sources, alarms;
    for (const IniSection &section : qAsConst(ini.sections)) {
        if (!ok)
            break;
        if (section.name.isEmpty()) {
            if (!section.entries.isEmpty())
                ok = check.fail(
                    QStringLiteral("General"), section.entries.first().key,
                    QStringLiteral("unknown key outside any section (line %1)").arg(section.entries.first().line));
            continue;
        }
        const int slash = section.name.indexOf(QLatin1Char('/'));
        const QString group = slash < 0 ? section.name : section.name.left(slash);
        const QString name = slash < 0 ? QString() : section.name.mid(slash + 1);
        if (slash < 0
            && (group == QLatin1String("store") || group == QLatin1String("mqtt") || group == QLatin1String("http")
                || group == QLatin1String("remote_write")))
            continue;
        if (group != QLatin1String("instrument") && group != QLatin1String("alarm")
            && group != QLatin1String("source")) {
            ok = check.fail(section.name, QString(),
                            QStringLiteral("unknown section (known: store, mqtt, http, remote_write, instrument/NAME, "
                                           "source/NAME, alarm/NAME)"));
        } else if (slash < 0) {
            ok = check.fail(group, QString(), QStringLiteral("sections are [%1/NAME]").arg(group));
        } else if (!nameProblem(name).isEmpty()) {
            ok = check.fail(section.name, QString(), nameProblem(name));
        } else {
            (group == QLatin1String("instrument") ? instruments
             : group == QLatin1String("source")   ? sources
                                                  : alarms)
                .append(name);
        }
    }
    // Readers run in this order because later ones rely on earlier ones: remote_write's name on
    // mqtt, sources on mqtt and on the instruments, alarms on instruments and sources. Once ok is
    // false, each later reader is skipped.
    if (ok && !ini.find(QStringLiteral("store")))
        ok = check.fail(QStringLiteral("store"), QString(), QStringLiteral("is missing"));
    ok = ok && readStore(check, config);
    if (ok && ini.find(QStringLiteral("mqtt")))
        ok = readMqtt(check, &config->mqtt);
    if (ok && ini.find(QStringLiteral("http")))
        ok = readHttp(check, config);
    if (ok && ini.find(QStringLiteral("remote_write")))
        ok = readRemoteWrite(check, config);
    for (const QString &name : qAsConst(instruments))
        ok = ok && readInstrument(check, name, config);
    // Shares are checked once every instrument is known, and the double-instrument warnings are
    // added only when all is well so far, after any from http and remote_write.
    ok = ok && checkShares(check, *config);
    if (ok)
        warnTwice(config);
    for (const QString &name : qAsConst(sources))
        ok = ok && readSource(check, name, config);
    for (const QString &name : qAsConst(alarms))
        ok = ok && readAlarm(check, name, config);
    // At least one instrument or one source is needed; alarms alone are not enough.
    if (ok && config->instruments.isEmpty() && config->sources.isEmpty())
        ok = check.fail(QStringLiteral("instrument/NAME"), QString(),
                        QStringLiteral("no instrument to watch (nor a source to archive)"));
    *error = check.error;
    // Every false above comes by way of fail, so a false result comes with a message in error, and
    // a true one with an empty string.
    return ok;
}
