// marloctl --check as a process against stand-in devices with faults the
// virtual kit has no option for, the duration it announces (against a silent
// host and the kit made slow), its JUnit file found unwritable before anything
// is sent, and its progress on a terminal. Addresses 127.0.21.0/24.

#include "ctlrun.h"
#include "fakedevice.h"
#include "kitprocess.h"
#include "loopbackpeer.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

using std::chrono::milliseconds;

// The readings of WorkedReply, as an author would give them to --expect.
const char *const WorkedExpect = "temp=23.5,light=50,trim1=100,trim2=7,keys=0x05";

// A device with a fault the virtual kit has no option for, answering
// WorkedReply (9 bytes) on its own thread from ADDRESS:2345.
class StandIn {
public:
    enum class Kind {
        Plain,
        Silent,
        SlowOnChange,     // 300 ms whenever a request differs from the one before
        ByteSwapped,      // every word high byte first
        Duplicating,      // every reply twice
        LosesOneIn60,     // the 20th request, the 80th, ...
        AnswersMalformed, // answers requests of any length
    };
    StandIn(const std::string &address, Kind kind) : m_peer(address, 2345), m_kind(kind)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~StandIn()
    {
        m_stop = true;
        m_thread.join();
    }
    bool isOpen() const { return m_peer.isOpen(); }
    int received() const { return m_received; }

private:
    void run()
    {
        std::vector<std::uint8_t> previous;
        while (!m_stop) {
            const auto d = m_peer.receive(50);
            if (!d)
                continue;
            const int n = ++m_received;
            const bool wellFormed = d->bytes.size() == 5;
            if (m_kind == Kind::Silent || (!wellFormed && m_kind != Kind::AnswersMalformed) ||
                (m_kind == Kind::LosesOneIn60 && n % 60 == 20))
                continue;
            if (m_kind == Kind::SlowOnChange && wellFormed && !previous.empty() &&
                d->bytes != previous)
                std::this_thread::sleep_for(milliseconds(300));
            if (wellFormed)
                previous = d->bytes;
            std::vector<std::uint8_t> answer(WorkedReply.begin(), WorkedReply.begin() + 9);
            if (m_kind == Kind::ByteSwapped)
                for (std::size_t i = 0; i < 8; i += 2)
                    std::swap(answer[i], answer[i + 1]);
            m_peer.sendTo(d->from, answer);
            if (m_kind == Kind::Duplicating)
                m_peer.sendTo(d->from, answer);
        }
    }

    LoopbackPeer m_peer;
    Kind m_kind;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_received{0};
    std::thread m_thread;
};

// The verdicts of a --json run, one letter a check, and the reasons.
QString jsonVerdicts(const CtlRun &run, QStringList *reasons = nullptr)
{
    QString letters;
    for (const QByteArray &line : run.lines()) {
        const QJsonObject check = QJsonDocument::fromJson(line).object();
        if (!check.contains("verdict"))
            continue;
        letters += check["verdict"].toString().left(1);
        if (reasons)
            reasons->append(check["reason"].toString());
    }
    return letters;
}

// Runs PROGRAM ARGS with standard error on a new pseudo-terminal and standard
// output into `outPath`; returns what the terminal received (bounded wait).
QByteArray onTerminal(const char *program, const QStringList &args, const QString &outPath)
{
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return "openpty failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.toLocal8Bit().constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    std::vector<QByteArray> storage{program};
    for (const QString &a : args)
        storage.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    QByteArray seen;
    if (spawned != 0) {
        ::close(master);
        return "spawn failed";
    }
    QDeadlineTimer deadline(60000);
    for (char buffer[4096]; !deadline.hasExpired();) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 100) > 0) {
            const auto n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break; // EIO once the program has ended and the terminal is closed
            seen.append(buffer, int(n));
        }
    }
    ::close(master);
    if (deadline.hasExpired())
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seen;
}

} // namespace

class TestMarloctlStandIns : public QObject {
    Q_OBJECT

private slots:
    void againstStandIns_data();
    void againstStandIns();
    void announcedDurationHolds_data();
    void announcedDurationHolds();
    void unwritableJunitFileStopsBeforeSending();
    void progressOnATerminalOnly();
};

void TestMarloctlStandIns::againstStandIns_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<StandIn::Kind>("kind");
    QTest::addColumn<QString>("verdicts");
    QTest::addColumn<int>("check"); // the check whose reason is looked at
    QTest::addColumn<QString>("reason");
    using K = StandIn::Kind;
    QTest::newRow("slow only on a changed request")
        << "127.0.21.10" << K::SlowOnChange << "PPPPPPFPP" << 7 << "came later";
    QTest::newRow("words sent big-endian")
        << "127.0.21.11" << K::ByteSwapped << "PPPPPFPPP" << 6
        << "temperature 23.5 °C expected, -102.5 °C read: the words look big-endian";
    QTest::newRow("every reply twice") << "127.0.21.12" << K::Duplicating << "PPPPFPPPP" << 5
                                       << "the panel takes exactly one datagram per poll";
    QTest::newRow("one request lost") << "127.0.21.13" << K::LosesOneIn60 << "WPPPPPPPP" << 1
                                      << "the network or the device lost one; run again";
    QTest::newRow("malformed requests answered")
        << "127.0.21.14" << K::AnswersMalformed << "PPPPPPPWP" << 8 << "the device parses loosely";
}

void TestMarloctlStandIns::againstStandIns()
{
    QFETCH(QString, address);
    QFETCH(StandIn::Kind, kind);
    QFETCH(QString, verdicts);
    QFETCH(int, check);
    QFETCH(QString, reason);
    StandIn device(address.toStdString(), kind);
    QVERIFY(device.isOpen());
    const CtlRun run =
        RunMarloctl({"--check", "--quick", "--json", "--expect", WorkedExpect, address}, 120000);
    QStringList reasons;
    const QString seen = jsonVerdicts(run, &reasons);
    QVERIFY2(seen == verdicts, qPrintable(seen + " instead of " + verdicts + "\n" +
                                          QString::fromUtf8(run.out + run.err)));
    QVERIFY2(reasons[check - 1].contains(reason), qPrintable(reasons[check - 1]));
    QCOMPARE(run.exitCode, verdicts.contains('F') ? 1 : 0);
}

void TestMarloctlStandIns::announcedDurationHolds_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("kit"); // empty: a host that never answers
    QTest::newRow("a silent host") << "127.0.21.20" << QStringList{};
    QTest::newRow("a kit 150 ms late") << "127.0.21.21" << QStringList{"--delay", "150"};
}

void TestMarloctlStandIns::announcedDurationHolds()
{
    QFETCH(QString, address);
    QFETCH(QStringList, kit);
    std::optional<StandIn> silent;
    std::optional<KitProcess> process;
    if (kit.isEmpty()) {
        silent.emplace(address.toStdString(), StandIn::Kind::Silent);
    } else {
        process.emplace(address, kit);
        QVERIFY2(process->listening(), process->said());
    }
    QElapsedTimer clock;
    clock.start();
    const CtlRun run = RunMarloctl({"--check", "--quick", address}, 120000);
    const double took = double(clock.elapsed()) / 1000;
    static const QRegularExpression about(R"(; about (\d+) s)");
    const auto m = about.match(QString::fromUtf8(run.lines().value(0)));
    QVERIFY2(m.hasMatch(), run.out.constData());
    const double announced = m.captured(1).toDouble();
    // The waits make the run no shorter than announced (less its rounding);
    // a loaded machine only makes it longer, so that side has room.
    QVERIFY2(took >= 0.9 * announced - 0.5 && took <= 1.25 * announced + 2,
             qPrintable(QStringLiteral("took %1 s, announced %2 s").arg(took).arg(announced)));
}

void TestMarloctlStandIns::unwritableJunitFileStopsBeforeSending()
{
    LoopbackPeer device("127.0.21.30", 2345);
    QVERIFY(device.isOpen());
    QTemporaryDir dir;
    const CtlRun run = RunMarloctl({"--check", "--quick", "--junit",
                                    dir.filePath("no/such/folder/report.xml"), "127.0.21.30"});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("cannot write the JUnit report"), run.err.constData());
    QVERIFY2(run.out.isEmpty(), run.out.constData());
    QVERIFY(!device.receive(300)); // nothing was sent
}

void TestMarloctlStandIns::progressOnATerminalOnly()
{
    StandIn device("127.0.21.40", StandIn::Kind::Plain);
    QVERIFY(device.isOpen());
    QTemporaryDir dir;
    const QString outPath = dir.filePath("out.txt");
    const QByteArray terminal =
        onTerminal(MARLOCTL_PATH, {"--check", "--quick", "127.0.21.40"}, outPath);
    // Each check's count, rewritten in place on the terminal.
    for (const char *step : {"\r 1  Answers                         1 of 6",
                             "\r 1  Answers                         6 of 6",
                             "\r 7  Changed requests in time        24 of 24",
                             "\r 8  Survives bad requests           5 of 5",
                             "\r 9  Takes every display and level   11 of 11"})
        QVERIFY2(terminal.contains(step), terminal.constData());
    // Erased at the end: blanks between the last two carriage returns.
    QVERIFY2(terminal.endsWith('\r'), terminal.right(80).constData());
    const QByteArray last = terminal.mid(terminal.lastIndexOf('\r', terminal.size() - 2));
    QVERIFY(last.size() > 40);
    QCOMPARE(last.mid(1, last.size() - 2).trimmed(), QByteArray());
    // None of it in the report.
    QFile out(outPath);
    QVERIFY(out.open(QIODevice::ReadOnly));
    const QByteArray report = out.readAll();
    QVERIFY2(report.contains("9 checks: ") && !report.contains('\r'), report.constData());
}

QTEST_GUILESS_MAIN(TestMarloctlStandIns)
#include "tst_marloctlstandins.moc"
