// The dashboard's logins decided off the event loop, with made-up times:
// guesses limited per address, per user and overall, a login that was right
// before never held back by them, unknown users verified like known ones.

#include "monitor/common/http-users.h"
#include "monitor/web/login-gate.h"
#include "support/test-main.h"

#include <QSignalSpy>

namespace {

constexpr qint64 Start = 1000000;

} // namespace

class LoginGateTest : public QObject
{
    Q_OBJECT

private:
    QVector<HttpUser> users;

    // Admits a login and waits for its verdict.
    static LoginGate::Verdict decide(LoginGate &gate, const QString &user, const QByteArray &password,
                                     const QString &peer, qint64 nowMs, QString *limit = nullptr)
    {
        QSignalSpy decided(&gate, &LoginGate::decided);
        quint64 ticket = 0;
        const LoginGate::Verdict verdict = gate.admit(user, password, peer, nowMs, &ticket, limit);
        if (verdict != LoginGate::Verdict::Pending)
            return verdict;
        if (!waitUntil([&] { return decided.size() > 0; }))
            return LoginGate::Verdict::Pending;
        if (decided.first().at(0).value<quint64>() != ticket)
            return LoginGate::Verdict::Pending;
        return decided.first().at(1).toBool() ? LoginGate::Verdict::Accepted : LoginGate::Verdict::Wrong;
    }

    static QString address(int i) { return QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1); }

private slots:
    void initTestCase()
    {
        users = {{QStringLiteral("ana"), hashHttpPassword("right-one")},
                 {QStringLiteral("ben"), hashHttpPassword("bens-own")}};
        QVERIFY(!users.first().hash.isEmpty());
    }

    void rightAndWrong()
    {
        LoginGate gate(users);
        QCOMPARE(decide(gate, "ana", "right-one", "10.0.0.1", Start), LoginGate::Verdict::Accepted);
        // Verified lately: taken without a worker.
        quint64 ticket = 0;
        QCOMPARE(gate.admit("ana", "right-one", "10.9.9.9", Start + 1000, &ticket), LoginGate::Verdict::Accepted);
        QCOMPARE(decide(gate, "ana", "wrong", "10.0.0.1", Start), LoginGate::Verdict::Wrong);
        QCOMPARE(decide(gate, "ana", QByteArray("right-one\0x", 11), "10.0.0.1", Start), LoginGate::Verdict::Wrong);
        // Another user's password is no password of this one; an unknown
        // user is verified all the same, and refused.
        QCOMPARE(decide(gate, "ana", "bens-own", "10.0.0.1", Start), LoginGate::Verdict::Wrong);
        QSignalSpy decided(&gate, &LoginGate::decided);
        QCOMPARE(gate.admit("nobody", "right-one", "10.0.0.2", Start, &ticket), LoginGate::Verdict::Pending);
        QVERIFY(waitUntil([&] { return decided.size() == 1; }));
        QCOMPARE(decided.first().at(1).toBool(), false);
    }

    // Who guesses, and from where: each limit, and the login that was
    // right before from its address passing them all.
    void guessesLimited_data()
    {
        QTest::addColumn<bool>("rotating"); // a new address for each guess
        QTest::addColumn<bool>("sameUser");
        QTest::addColumn<int>("guesses"); // wrong ones taken before the limit
        QTest::addColumn<QString>("limit");
        QTest::newRow("one address") << false << false << int(LoginGate::PerAddress) << "from 10.0.0.1";
        QTest::newRow("one user from many addresses") << true << true << int(LoginGate::PerUser) << "for this user";
        QTest::newRow("many users from many addresses")
            << true << false << int(LoginGate::Overall) << "on this monitor";
    }

    void guessesLimited()
    {
        QFETCH(bool, rotating);
        QFETCH(bool, sameUser);
        QFETCH(int, guesses);
        QFETCH(QString, limit);
        LoginGate gate(users);
        // ana logged in from her own address before.
        QCOMPARE(decide(gate, "ana", "right-one", "192.168.1.5", Start), LoginGate::Verdict::Accepted);
        const qint64 later = Start + LoginGate::GoodLoginMs + 1000; // no longer taken unverified
        for (int i = 0; i < guesses; ++i) {
            const QString user = sameUser ? QStringLiteral("ana") : QStringLiteral("user%1").arg(i);
            QCOMPARE(decide(gate, user, "guess", rotating ? address(i) : address(0), later), LoginGate::Verdict::Wrong);
        }
        QString said;
        const QString next = sameUser ? QStringLiteral("ana") : QStringLiteral("someone");
        QCOMPARE(decide(gate, next, "guess", rotating ? address(guesses) : address(0), later, &said),
                 LoginGate::Verdict::Limited);
        QVERIFY2(said.contains(limit), qPrintable(said));
        // Neither her right password from her address, nor it verified lately.
        QCOMPARE(decide(gate, "ana", "right-one", "192.168.1.5", later), LoginGate::Verdict::Accepted);
        quint64 ticket = 0;
        QCOMPARE(gate.admit("ana", "right-one", address(0), later, &ticket), LoginGate::Verdict::Accepted);
        // A minute on, the guesses counted are forgotten.
        QCOMPARE(decide(gate, next, "guess", rotating ? address(guesses) : address(0), later + LoginGate::WindowMs + 1),
                 LoginGate::Verdict::Wrong);
    }

    // Guesses from a trusted address for its user are limited on their own.
    void trustedAddressGuessing()
    {
        LoginGate gate(users);
        QCOMPARE(decide(gate, "ana", "right-one", "192.168.1.5", Start), LoginGate::Verdict::Accepted);
        for (int i = 0; i < LoginGate::PerAddress; ++i)
            QCOMPARE(decide(gate, "ana", "guess", "192.168.1.5", Start), LoginGate::Verdict::Wrong);
        QString said;
        QCOMPARE(decide(gate, "ana", "guess", "192.168.1.5", Start, &said), LoginGate::Verdict::Limited);
        QVERIFY2(said.contains("for this user from 192.168.1.5"), qPrintable(said));
        quint64 ticket = 0;
        QCOMPARE(gate.admit("ana", "right-one", "192.168.1.5", Start, &ticket), LoginGate::Verdict::Accepted);
    }

    // More logins at once than the workers and their queue take: the next is
    // told to come back, the one from a trusted address still goes in.
    void busy()
    {
        LoginGate gate(users);
        QCOMPARE(decide(gate, "ben", "bens-own", "10.1.1.1", Start), LoginGate::Verdict::Accepted);
        const qint64 later = Start + LoginGate::GoodLoginMs + 1000;
        QSignalSpy decided(&gate, &LoginGate::decided);
        quint64 ticket = 0;
        const int room = LoginGate::Workers + LoginGate::MaxWaiting;
        for (int i = 0; i < room; ++i)
            QCOMPARE(gate.admit(QStringLiteral("user%1").arg(i), "guess", address(i), later, &ticket),
                     LoginGate::Verdict::Pending);
        QCOMPARE(gate.admit("ana", "right-one", "10.2.2.2", later, &ticket), LoginGate::Verdict::Busy);
        QCOMPARE(gate.admit("ben", "bens-own", "10.1.1.1", later, &ticket), LoginGate::Verdict::Pending);
        const quint64 bens = ticket;
        QVERIFY(waitUntil([&] { return decided.size() == room + 1; }, limitMs(120000)));
        for (const QList<QVariant> &verdict : qAsConst(decided))
            QCOMPARE(verdict.at(1).toBool(), verdict.at(0).value<quint64>() == bens);
        QCOMPARE(gate.verifying(), 0);
    }
};

FROSTGAUGE_TEST_MAIN(LoginGateTest)
#include "test-login-gate.moc"
