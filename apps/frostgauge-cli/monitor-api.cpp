/*
 * Talks to a frostgauge-monitor at its web address for the commands that are given an http(s)
 * target. addLoginOptions registers --user, --password-file and --ca-file on a parser. readLogin
 * then checks the address and fills a MonitorApi with the base address, user, password and CA
 * file. postToMonitor sends one JSON object to that base by POST with Basic authorization and
 * waits for the answer in a local event loop. readLogin must have filled the MonitorApi first,
 * because postToMonitor reads nothing else. Both return exit codes.
 */
#include "monitor-api.h"

#include "cli-output.h"
#include "history/history-note.h"

#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <cstdio>

namespace {

// Kept at namespace scope so that readLogin asks the parser about the very options addLoginOptions
// registered.
const QCommandLineOption userOption(QStringLiteral("user"), QString(), QStringLiteral("NAME"));
const QCommandLineOption passwordFileOption(QStringLiteral("password-file"), QString(), QStringLiteral("FILE"));
const QCommandLineOption caFileOption(QStringLiteral("ca-file"), QString(), QStringLiteral("FILE"));

} // namespace

bool isMonitorAddress(const QString &target)
{
    return target.startsWith(QLatin1String("http://")) || target.startsWith(QLatin1String("https://"));
}

void addLoginOptions(QCommandLineParser &parser)
{
    parser.addOptions({userOption, passwordFileOption, caFileOption});
}

int readLogin(const QCommandLineParser &parser, const QString &target, MonitorApi *api)
{
    const QUrl url(target, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || (url.path() != QLatin1String("/") && !url.path().isEmpty())
        || url.hasQuery() || !url.password().isEmpty())
        return fail(QStringLiteral("%1 is not a monitor's address (http://HOST:PORT or https://HOST:PORT, without a "
                                   "password in it)")
                        .arg(target),
                    Usage);
    api->base = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath).toString();
    // The user name comes from --user first, then from the address, then from currentUserName().
    api->user = parser.isSet(userOption)   ? parser.value(userOption)
                : url.userName().isEmpty() ? currentUserName()
                                           : url.userName();
    if (parser.isSet(passwordFileOption)) {
        QFile file(parser.value(passwordFileOption));
        // A file over 4096 bytes is refused. Only its first line, trimmed of surrounding
        // whitespace, is the password.
        if (!file.open(QIODevice::ReadOnly) || file.size() > 4096)
            return fail(QStringLiteral("cannot read the password file %1").arg(file.fileName()), Usage);
        api->password = file.readLine().trimmed();
    } else {
        api->password = qgetenv("FROSTGAUGE_PASSWORD");
    }
    // Sent empty, it would only count as a wrong login at the monitor.
    if (api->password.isEmpty())
        return fail(
            QStringLiteral("no password for %1: give --password-file FILE or FROSTGAUGE_PASSWORD").arg(api->user),
            Usage);
    api->caFile = parser.value(caFileOption);
    // A login over plain HTTP can be read by anyone on the way; on this
    // computer's own loopback nobody is on the way.
    const QHostAddress host(url.host());
    // This is a warning only: the request still goes out. A loopback address or the name
    // "localhost" counts as local.
    if (url.scheme() == QLatin1String("http") && !(host.isLoopback() || url.host() == QLatin1String("localhost")))
        fprintf(stderr,
                "frostgauge-cli: warning: the login of %s goes to %s unencrypted (http://); anyone on the network "
                "between can read it: use https:// where the monitor serves TLS\n",
                qPrintable(api->user), qPrintable(url.host()));
    return Success;
}

int postToMonitor(const MonitorApi &api, const QString &path, const QJsonObject &object, const QString &done)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(api.base + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    // Basic authorization: the base64 of the UTF-8 "user:password".
    request.setRawHeader("Authorization", "Basic " + (api.user.toUtf8() + ':' + api.password).toBase64());
    if (!api.caFile.isEmpty()) {
        // The default CA set is replaced by the authorities from this file, so the monitor's
        // certificate must chain to one of them.
        const QList<QSslCertificate> authorities = QSslCertificate::fromPath(api.caFile);
        if (authorities.isEmpty())
            return fail(QStringLiteral("%1 holds no certificate in PEM form").arg(api.caFile), Usage);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(authorities);
        request.setSslConfiguration(tls);
    }
    QNetworkReply *reply = network.post(request, QJsonDocument(object).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    // The loop ends at the reply's finished signal or after 30 s, whichever comes first.
    // isFinished below tells the two apart.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reply->isFinished()) {
        reply->abort();
        return fail(QStringLiteral("%1 did not answer within 30 s").arg(api.base), Failure);
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString answer = QString::fromUtf8(reply->readAll()).trimmed();
    // Status 0 means no HTTP answer came, for example a refused connection or a failed TLS
    // handshake, so Qt's error text is shown instead.
    if (status == 0)
        return fail(QStringLiteral("%1: %2").arg(api.base, reply->errorString()), Failure);
    if (status == 401)
        return fail(QStringLiteral("%1 refused the login of %2 (give --password-file or FROSTGAUGE_PASSWORD)")
                        .arg(api.base, api.user),
                    Failure);
    // Other 4xx answers are usage errors with the monitor's own text, 5xx answers are failures,
    // and anything below 400 counts as success, printing done when it is given.
    if (status >= 400)
        return fail(QStringLiteral("%1 refused: %2").arg(api.base, answer), status < 500 ? Usage : Failure);
    if (!done.isEmpty())
        out() << done << '\n';
    return Success;
}
