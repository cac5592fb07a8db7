#pragma once

// Debian's chromium, headless, driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: commands on its descriptor 3, answers on 4): a
// page is opened, its scripts run for as long as the test wants, and then its
// DOM is read or a screenshot taken. --dump-dom alone reads the page as soon
// as it has loaded, before its data and its live stream arrive.

#include "wait-limits.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

class HeadlessBrowser
{
public:
    static bool available() { return !QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty(); }

    // Starts the browser with its profile in profileDir; false when it cannot run.
    bool start(const QString &profileDir, const QSize &window = QSize(1280, 900))
    {
        if (::pipe2(m_toBrowser, O_CLOEXEC) != 0 || ::pipe2(m_fromBrowser, O_CLOEXEC) != 0)
            return false;
        m_process.setChildFds(m_toBrowser[0], m_fromBrowser[1]);
        m_process.start(QStringLiteral("chromium"),
                        {"--headless=new", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe", "--no-first-run",
                         "--hide-scrollbars",
                         QStringLiteral("--window-size=%1,%2").arg(window.width()).arg(window.height()),
                         "--user-data-dir=" + profileDir, "about:blank"});
        ::close(m_toBrowser[0]);
        ::close(m_fromBrowser[1]);
        return m_process.waitForStarted(limitMs());
    }

    ~HeadlessBrowser()
    {
        if (m_process.state() != QProcess::NotRunning) {
            command("Browser.close");
            if (!m_process.waitForFinished(limitMs()))
                m_process.kill();
            m_process.waitForFinished(limitMs());
        }
        ::close(m_toBrowser[1]);
        ::close(m_fromBrowser[0]);
    }

    // What a page of ours sets once its handlers are attached and its first
    // data drawn.
    static QString pageReady() { return QStringLiteral("document.documentElement.dataset.ready === 'yes'"); }

    // Opens url in a new tab (closing the one before) and returns once the
    // expression ready holds in it; false, with what it last saw, when it
    // never does within the limit.
    bool open(const QString &url, const QString &ready = pageReady()) { return openTab(url, {}, ready); }

    // The same with a login sent with every request of the tab (HTTP basic
    // authentication), as a browser does once the person has typed it.
    bool openWithLogin(const QString &url, const QString &user, const QString &password,
                       const QString &ready = pageReady())
    {
        const QString login = QString::fromLatin1((user + QLatin1Char(':') + password).toUtf8().toBase64());
        return openTab(url, {{"Authorization", "Basic " + login}}, ready);
    }

    // Polls expression in the page until it is true (as JavaScript tests a
    // condition); false, with a warning that says what it last saw, when the
    // limit passed first.
    bool waitFor(const QString &expression, int timeoutMs = limitMs())
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const QJsonObject answer =
                command("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, m_session);
            const QJsonValue value = answer.value("result").toObject().value("value");
            if (!answer.contains("exceptionDetails") && truthy(value))
                return true;
            m_lastSeen = answer.contains("exceptionDetails")
                             ? answer.value("exceptionDetails")
                                   .toObject()
                                   .value("exception")
                                   .toObject()
                                   .value("description")
                                   .toString()
                             : QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
            if (clock.elapsed() > timeoutMs) {
                qWarning("waited %lld ms for %s; last saw %s", qint64(clock.elapsed()), qPrintable(expression),
                         qPrintable(m_lastSeen.left(2000)));
                return false;
            }
            QTest::qWait(50); // why: poll, the step of the wait on the page above
        }
    }

    // What the last waitFor saw of its expression before it held (or gave up).
    QString lastSeen() const { return m_lastSeen; }

    // The value of a script expression in the page, as JSON gives it.
    QJsonValue evaluate(const QString &expression)
    {
        return command("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, m_session)
            .value("result")
            .toObject()
            .value("value");
    }

    // The page's DOM as it stands now.
    QString dom() { return evaluate(QStringLiteral("document.documentElement.outerHTML")).toString(); }

    // With FROSTGAUGE_SCREENSHOTS=FOLDER the page is kept there as an image
    // named name, to be looked at; without it nothing is written.
    void keepScreenshot(const char *name)
    {
        const QString folder = qEnvironmentVariable("FROSTGAUGE_SCREENSHOTS");
        QFile image(folder + QLatin1Char('/') + QLatin1String(name));
        if (!folder.isEmpty() && image.open(QIODevice::WriteOnly))
            image.write(screenshot());
    }

    QByteArray screenshot()
    {
        return QByteArray::fromBase64(
            command("Page.captureScreenshot", {{"format", "png"}}, m_session).value("data").toString().toLatin1());
    }

private:
    // A new tab that sends headers with every request and, with
    // FROSTGAUGE_TEST_PAGE_LATENCY_MS, takes that long for each (a slow or
    // busy machine's page, to show that no test depends on a page's pace).
    bool openTab(const QString &url, const QJsonObject &headers, const QString &ready)
    {
        if (!m_target.isEmpty())
            command("Target.closeTarget", {{"targetId", m_target}});
        m_target = command("Target.createTarget", {{"url", "about:blank"}}).value("targetId").toString();
        m_session =
            command("Target.attachToTarget", {{"targetId", m_target}, {"flatten", true}}).value("sessionId").toString();
        if (m_session.isEmpty())
            return false;
        command("Network.enable", {}, m_session);
        if (!headers.isEmpty())
            command("Network.setExtraHTTPHeaders", {{"headers", headers}}, m_session);
        const int latencyMs = qEnvironmentVariableIntValue("FROSTGAUGE_TEST_PAGE_LATENCY_MS");
        if (latencyMs > 0)
            command("Network.emulateNetworkConditions",
                    {{"offline", false}, {"latency", latencyMs}, {"downloadThroughput", -1}, {"uploadThroughput", -1}},
                    m_session);
        command("Page.navigate", {{"url", url}}, m_session);
        // The new document, not the blank one it replaces.
        return waitFor(QStringLiteral("location.href !== 'about:blank' && (%1)").arg(ready));
    }

    static bool truthy(const QJsonValue &value)
    {
        switch (value.type()) {
        case QJsonValue::Bool:
            return value.toBool();
        case QJsonValue::Double:
            return value.toDouble() != 0;
        case QJsonValue::String:
            return !value.toString().isEmpty();
        case QJsonValue::Array:
        case QJsonValue::Object:
            return true;
        default:
            return false;
        }
    }

    class Process : public QProcess
    {
    public:
        void setChildFds(int in, int out)
        {
            m_in = in;
            m_out = out;
        }

    protected:
        void setupChildProcess() override
        {
            // The protocol's pipe is the child's descriptors 3 and 4.
            ::dup2(m_in, 3);
            ::dup2(m_out, 4);
        }

    private:
        int m_in = -1;
        int m_out = -1;
    };

    // Sends one command and waits for its answer (events between are skipped).
    QJsonObject command(const char *method, const QJsonObject &params = {}, const QString &session = QString())
    {
        QJsonObject message{{"id", ++m_id}, {"method", QLatin1String(method)}, {"params", params}};
        if (!session.isEmpty())
            message.insert("sessionId", session);
        const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\0';
        if (::write(m_toBrowser[1], bytes.constData(), size_t(bytes.size())) != bytes.size())
            return {};
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < limitMs()) {
            int end;
            while ((end = m_buffer.indexOf('\0')) >= 0) {
                const QJsonObject answer = QJsonDocument::fromJson(m_buffer.left(end)).object();
                m_buffer.remove(0, end + 1);
                if (answer.value("id").toInt() == m_id)
                    return answer.value("result").toObject();
            }
            // The test's own processes (a monitor's output) are served meanwhile.
            QCoreApplication::processEvents();
            struct pollfd wait = {m_fromBrowser[0], POLLIN, 0};
            if (::poll(&wait, 1, 20) <= 0)
                continue;
            char chunk[65536];
            const ssize_t n = ::read(m_fromBrowser[0], chunk, sizeof chunk);
            if (n <= 0)
                return {};
            m_buffer.append(chunk, int(n));
        }
        return {};
    }

    Process m_process;
    int m_toBrowser[2] = {-1, -1};
    int m_fromBrowser[2] = {-1, -1};
    int m_id = 0;
    QString m_target;
    QString m_session;
    QString m_lastSeen;
    QByteArray m_buffer;
};
