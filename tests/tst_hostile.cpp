// The real panel on a hostile network: floods of foreign datagrams, oversized
// and empty ones, duplicated and late replies, a kit that answers from the
// wrong address, and the kit stopping and starting again after every phase.
//
// Every poll is checked against the datagram it takes. Just before each tick
// the test peeks at the head of the panel's socket queue: when something is
// queued, the tick's one receive takes exactly that datagram, so the test
// knows whether it must be shown (LEDrx lime, its readings on screen) or
// refused (LEDrx dark green, every reading unchanged). When nothing is queued
// the tick may take whatever arrives during its wait; then only the kit's own
// readings may appear. Foreign datagrams carry readings the kit never sends.
//
// Addresses: the kit 127.0.5.1:2345, a stranger 127.0.5.2, and 127.0.5.3 for
// the kit's replies from the wrong address.

#include "link/link.h"
#include "loopbackpeer.h"
#include "panelharness.h"
#include "protocol/datagrams.h"
#include "sim/replyencoding.h"

#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <thread>
#include <unistd.h>

using Bytes = std::vector<std::uint8_t>;

namespace {

const QString SimPath = QStringLiteral(MARLO_SIM_PATH);

#if defined(__SANITIZE_ADDRESS__)
constexpr bool RunningUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool RunningUnderAddressSanitizer = true;
#else
constexpr bool RunningUnderAddressSanitizer = false;
#endif
#else
constexpr bool RunningUnderAddressSanitizer = false;
#endif
const QString KitHost = QStringLiteral("127.0.5.1");
const std::string Stranger = "127.0.5.2";
const std::string WrongAddress = "127.0.5.3";

// Two sets of readings the kit takes turns with, so that a reply shown after
// a phase is told apart from the one shown before it.
const KitInputs KitReadings[2] = {{47, 50, 100, 7, 0x05}, {-8, 80, 20, 90, 0x50}};
// Sent by the kit from the wrong address: never to be shown.
const KitInputs MisroutedReadings{22, 10, 60, 40, 0x0F};
// What strangers send: 280.5 degrees, no light, 33 % and 44 %, keys 0xAA.
const KitInputs ForeignReadings{561, 0, 33, 44, 0xAA};

// Everything the panel shows of a reply.
struct Shown {
    QString temp;
    TColor photo = 0;
    int bar1 = 0;
    QString trim1;
    int bar2 = 0;
    QString trim2;
    int keys = 0;

    friend bool operator==(const Shown &, const Shown &) = default;
};

QString describe(const Shown &s)
{
    return QStringLiteral("[%1, light 0x%2, %3/%4, %5/%6, keys 0x%7]")
        .arg(s.temp)
        .arg(s.photo, 6, 16, QLatin1Char('0'))
        .arg(s.bar1)
        .arg(s.trim1)
        .arg(s.bar2)
        .arg(s.trim2)
        .arg(s.keys, 2, 16, QLatin1Char('0'));
}

Shown shownOn(const TFmainform *f)
{
    int keys = 0;
    for (int k = 0; k < 8; ++k)
        keys |= f->MARLOkeypad->Buttons(k)->Down() ? 1 << k : 0;
    return {f->Ltemp->Caption(),
            f->Photo->BrushColor(),
            f->ProgressBar1->Position(),
            f->Ltrim1->Caption(),
            f->ProgressBar2->Position(),
            f->Ltrim2->Caption(),
            keys};
}

Shown shownFor(const PanelReadings &r)
{
    return {From8Bit(TemperatureText(r.temp)),
            PhotoColor(std::uint8_t(r.photo)),
            int(r.trim1),
            From8Bit(PercentText(r.trim1)),
            int(r.trim2),
            From8Bit(PercentText(r.trim2)),
            r.keys};
}

Shown shownFor(const KitInputs &inputs)
{
    ReplyBuffer buffer{};
    const Bytes reply = EncodeReply(inputs, ReplyBufferSize);
    std::copy(reply.begin(), reply.end(), buffer.begin());
    return shownFor(*DecodeReply(buffer, ReplyBufferSize));
}

QStringList optionsFor(const KitInputs &in)
{
    return {"--temp",  QString::number(in.tempHalfDegrees / 2.0, 'f', 1),
            "--light", QString::number(in.light),
            "--trim1", QString::number(in.trim1),
            "--trim2", QString::number(in.trim2),
            "--keys",  QString::number(in.keys)};
}

// The datagram at the head of the panel's queue, left in place.
struct Head {
    in_addr_t from = 0;
    int length = 0; // its full length, however long
    ReplyBuffer bytes{};
};

std::optional<Head> peekHead()
{
    Head head;
    const ReceivedDatagram peeked =
        ReceiveDatagram(DeviceSocket, head.bytes.data(), int(head.bytes.size()), MSG_PEEK, 0);
    if (peeked.length < 0 && !peeked.truncated)
        return std::nullopt;
    head.from = peeked.source.sin_addr.s_addr;
    head.length = peeked.truncated ? peeked.fullLength : peeked.length;
    return head;
}

// Where the panel's socket receives, on the kit's address.
sockaddr_in panelEndpoint()
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(DeviceSocket, reinterpret_cast<sockaddr *>(&local), &length);
    return LoopbackPeer::loopback(KitHost.toStdString(), ntohs(local.sin_port));
}

long residentKb()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// The headless kit as a separate process on 127.0.5.1:2345. Its log is
// read as it comes, and only its tail is kept.
class Kit {
public:
    Kit()
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { take(); });
    }
    ~Kit() { stop(); }

    // Starts it (after stopping any running one) and waits until it listens.
    bool start(const QStringList &options)
    {
        if (!stop())
            return false;
        m_log.clear();
        m_process.start(SimPath, QStringList{"--headless", "--bind", KitHost + ":2345"} + options);
        const QString ready = "listening on " + KitHost + ":2345";
        QDeadlineTimer deadline(10000);
        while (!m_log.contains(ready) && !deadline.hasExpired() &&
               m_process.state() != QProcess::NotRunning) {
            m_process.waitForReadyRead(50);
            take();
        }
        return m_log.contains(ready);
    }

    // SIGTERM; true when it ended cleanly with exit code 0 (or was not running).
    bool stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
            return false;
        }
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    QByteArray said() { return (m_log + m_process.readAllStandardError()).toUtf8(); }

private:
    void take()
    {
        m_log += QString::fromUtf8(m_process.readAllStandardOutput());
        if (m_log.size() > 8000)
            m_log = m_log.right(4000);
    }

    QProcess m_process;
    QString m_log;
};

// Sends `count` datagrams from a loopback address of its own, evenly spread
// over `over`, on a thread of its own so that it keeps sending while the
// panel's GUI thread waits in an exchange. Datagram i is `lead` cut or padded
// with 0xAA to sizes[i % sizes.size()] bytes.
class Sender {
public:
    Sender(const std::string &from, sockaddr_in to, Bytes lead, QList<int> sizes, int count,
           std::chrono::milliseconds over)
        : m_count(count), m_thread([=, this] {
              LoopbackPeer peer(from, 0);
              const auto start = std::chrono::steady_clock::now();
              const auto step = std::chrono::duration_cast<std::chrono::microseconds>(over) / count;
              Bytes datagram;
              for (int i = 0; i < count; ++i) {
                  datagram.assign(std::size_t(sizes[i % sizes.size()]), 0xAA);
                  std::copy_n(lead.begin(), std::min(lead.size(), datagram.size()),
                              datagram.begin());
                  std::this_thread::sleep_until(start + step * i);
                  if (peer.sendTo(to, datagram))
                      ++m_sent;
              }
              m_done = true;
          })
    {}

    bool done() const { return m_done; }
    int sent() const { return m_sent; }
    int count() const { return m_count; }

private:
    const int m_count;
    std::atomic<int> m_sent{0};
    std::atomic<bool> m_done{false};
    std::jthread m_thread; // last: joined before the counters go
};

// Wraps the poll timer's handler between two looks at the panel: the queue's
// head and the shown readings before the tick, LEDs and readings after it.
// Any mismatch is recorded. While datagrams wait after a tick it moves the
// bargraph, as a user could, so that the next poll comes 50 ms later and a
// backlog is worked through in seconds instead of minutes.
class TickWatch {
public:
    explicit TickWatch(TFmainform *form) : m_form(form)
    {
        for (const KitInputs &k : KitReadings)
            m_kitShown.append(shownFor(k));
        form->Trefresh->OnTimer = [this, tick = form->Trefresh->OnTimer](QObject *sender) {
            const Shown before = shownOn(m_form);
            const std::optional<Head> head = peekHead();
            tick(sender);
            check(before, head);
            if (peekHead())
                m_form->TBbargraph->SetPosition(m_form->TBbargraph->Position() == 10 ? 9 : 10);
        };
    }

    int ticks = 0;
    int accepted = 0;       // ticks that ended lime
    int predictedTaken = 0; // ticks whose datagram was seen queued beforehand
    bool lastTickFoundNothingQueued = false;
    bool acceptUnseen = true; // may a datagram that arrives during a wait be shown
    QStringList violations;

private:
    void violation(const QString &what)
    {
        if (violations.size() < 20)
            violations << QStringLiteral("tick %1: %2").arg(ticks).arg(what);
    }

    void check(const Shown &before, const std::optional<Head> &head)
    {
        ++ticks;
        lastTickFoundNothingQueued = !head;
        const Shown after = shownOn(m_form);
        const TColor rx = m_form->LEDrx->BrushColor();
        const bool lime = rx == clLime;
        accepted += lime ? 1 : 0;
        if (!lime && rx != clGreen)
            violation(QStringLiteral("LEDrx is 0x%1").arg(rx, 6, 16, QLatin1Char('0')));
        if (m_form->LEDtx->BrushColor() != clRed)
            violation(QStringLiteral("LEDtx is not red while connected"));

        if (head) {
            ++predictedTaken;
            const bool fromKit = head->from == inet_addr(KitHost.toLatin1().constData());
            const QString what = QStringLiteral("a %1-byte datagram from %2")
                                     .arg(head->length)
                                     .arg(fromKit ? QStringLiteral("the kit's address")
                                                  : QStringLiteral("elsewhere"));
            if (fromKit && head->length >= MinReplyLength && head->length <= ReplyBufferSize) {
                const Shown expected = shownFor(*DecodeReply(head->bytes, head->length));
                if (!lime)
                    violation(what + " was taken but LEDrx stayed dark");
                if (after != expected)
                    violation(what + " was taken but the panel shows " + describe(after) +
                              " instead of " + describe(expected));
            } else {
                if (lime)
                    violation(what + " was taken and LEDrx turned lime");
                if (after != before)
                    violation(what + " changed the readings to " + describe(after));
            }
            return;
        }
        if (lime && (!acceptUnseen || !m_kitShown.contains(after)))
            violation("a reply that arrived during the wait showed " + describe(after));
        if (!lime && after != before)
            violation("a failed exchange changed the readings to " + describe(after));
    }

    TFmainform *m_form;
    QList<Shown> m_kitShown;
};

enum class From { Nobody, Stranger, KitAddress };
enum class Payload { ForeignReadings, CopyOfKitReply };

struct Phase {
    QStringList kitFaults; // when given, a kit is started for the phase with these
    From from = From::Nobody;
    Payload payload = Payload::ForeignReadings;
    QList<int> sizes; // datagram lengths, taken in turn
    int count = 0;
    std::chrono::milliseconds over{0};
    int ticks = 0;    // polls the phase lasts at least
    int minShown = 0; // replies that must be shown during it
};

} // namespace

Q_DECLARE_METATYPE(From)
Q_DECLARE_METATYPE(Payload)

class TestHostile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void phase_data();
    void phase();
    void cleanupTestCase();

private:
    bool runPhase(const Phase &p, QString &why);
    bool restartKitAfterSilence(QString &why);

    std::unique_ptr<PanelHarness> m_panel;
    std::unique_ptr<TickWatch> m_watch;
    Kit m_kit;
    int m_readings = 0; // index into KitReadings of the kit running now
};

void TestHostile::initTestCase()
{
    QVERIFY2(m_kit.start(optionsFor(KitReadings[m_readings])), m_kit.said());
    m_panel = std::make_unique<PanelHarness>();
    m_watch = std::make_unique<TickWatch>(m_panel->form());
    m_panel->connectTo(KitHost);
    QVERIFY(QTest::qWaitFor([&] { return m_watch->accepted > 0; }, 5000));
    QCOMPARE(shownOn(m_panel->form()), shownFor(KitReadings[m_readings]));
    QVERIFY2(m_watch->violations.isEmpty(), qPrintable(m_watch->violations.join('\n')));
}

// Stops the kit, lets the panel poll until nothing is left queued (whatever
// the phase left behind is taken and checked, one datagram per poll), then
// starts the kit with the other readings: its first reply must show them.
// The kit has to be silent for that: while it answers, every poll adds its
// reply to the queue as it takes one datagram off, so a backlog never shrinks
// and the panel stays that many polls behind.
bool TestHostile::restartKitAfterSilence(QString &why)
{
    if (!m_kit.stop()) {
        why = "the kit did not end cleanly on SIGTERM";
        return false;
    }
    m_watch->acceptUnseen = false; // nothing answers now
    m_watch->lastTickFoundNothingQueued = false;
    if (!QTest::qWaitFor([&] { return m_watch->lastTickFoundNothingQueued && !peekHead(); },
                         60000)) {
        why = "the queue did not drain with the kit silent";
        return false;
    }
    m_watch->acceptUnseen = true;
    m_readings ^= 1;
    if (!m_kit.start(optionsFor(KitReadings[m_readings]))) {
        why = "the kit did not start again: " + QString::fromUtf8(m_kit.said());
        return false;
    }
    const int accepted = m_watch->accepted;
    if (!QTest::qWaitFor([&] { return m_watch->accepted > accepted; }, 5000) ||
        shownOn(m_panel->form()) != shownFor(KitReadings[m_readings])) {
        why = "the first reply after the restart shows " + describe(shownOn(m_panel->form()));
        return false;
    }
    return true;
}

bool TestHostile::runPhase(const Phase &p, QString &why)
{
    m_watch->violations.clear();
    const int acceptedBefore = m_watch->accepted;
    const int ticksBefore = m_watch->ticks;
    const int seenBefore = m_watch->predictedTaken;
    if (!p.kitFaults.isEmpty()) {
        const bool misrouted = p.kitFaults.contains("--from");
        if (!misrouted)
            m_readings ^= 1;
        m_watch->acceptUnseen = !misrouted;
        const KitInputs &readings = misrouted ? MisroutedReadings : KitReadings[m_readings];
        if (!m_kit.start(optionsFor(readings) + p.kitFaults)) {
            why = "the kit did not start: " + QString::fromUtf8(m_kit.said());
            return false;
        }
    }
    std::unique_ptr<Sender> sender;
    if (p.from != From::Nobody)
        sender = std::make_unique<Sender>(
            p.from == From::Stranger ? Stranger : KitHost.toStdString(), panelEndpoint(),
            // Foreign readings lead every datagram, so that a truncated
            // oversized datagram or a short one read as a reply would show them.
            p.payload == Payload::ForeignReadings ? EncodeReply(ForeignReadings, 10)
                                                  : EncodeReply(KitReadings[m_readings], 9),
            p.sizes, p.count, p.over);
    if (!QTest::qWaitFor(
            [&] { return (!sender || sender->done()) && m_watch->ticks >= ticksBefore + p.ticks; },
            30000 + 1000 * p.ticks)) {
        why = "the phase did not end";
        return false;
    }
    if (sender && sender->sent() != sender->count()) {
        why = QStringLiteral("only %1 of %2 datagrams were sent")
                  .arg(sender->sent())
                  .arg(sender->count());
        return false;
    }
    const int acceptedDuring = m_watch->accepted - acceptedBefore;
    if (acceptedDuring < p.minShown) {
        why = QStringLiteral("only %1 replies were shown during the phase").arg(acceptedDuring);
        return false;
    }
    const int ticksDuring = m_watch->ticks - ticksBefore;
    if (!restartKitAfterSilence(why)) {
        why += '\n' + m_watch->violations.join('\n');
        return false;
    }
    const int seen = m_watch->predictedTaken - seenBefore;
    qInfo("%d polls during the phase (%d showed a reply), %d more until the restarted kit's "
          "reply showed; %d polls took a datagram seen queued beforehand",
          ticksDuring, acceptedDuring, m_watch->ticks - ticksBefore - ticksDuring, seen);
    if (sender && seen == 0) {
        why = "no poll took a datagram of the phase's traffic";
        return false;
    }
    if (!m_watch->violations.isEmpty()) {
        why = m_watch->violations.join('\n');
        return false;
    }
    return true;
}

void TestHostile::phase_data()
{
    QTest::addColumn<QStringList>("kitFaults");
    QTest::addColumn<From>("from");
    QTest::addColumn<Payload>("payload");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("overMs");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<int>("minShown");
    QTest::addColumn<int>("rounds"); // memory is compared between the first and the last
    using L = QStringList;
    using S = QList<int>;
    const From stranger = From::Stranger;
    const From kitAddress = From::KitAddress;
    const From nobody = From::Nobody;
    const Payload foreign = Payload::ForeignReadings;
    const S oversized{11, 12, 100, 548, 1472, 1473, 9000, 65507};
    // Far more than the socket's buffer holds: the kernel drops the rest.
    QTest::newRow("flood of foreign readings from a stranger")
        << L{} << stranger << foreign << S{9, 10} << 3000 << 3000 << 2 << 0 << 2;
    QTest::newRow("oversized datagrams from a stranger")
        << L{} << stranger << foreign << oversized << 800 << 2000 << 2 << 0 << 2;
    QTest::newRow("oversized datagrams from the kit's address")
        << L{} << kitAddress << foreign << oversized << 800 << 2000 << 2 << 0 << 2;
    QTest::newRow("empty and short datagrams from the kit's address")
        << L{} << kitAddress << foreign << S{0, 1, 2, 3, 4, 5, 6, 7, 8} << 45 << 1000 << 2 << 0
        << 1;
    QTest::newRow("empty datagrams from a stranger")
        << L{} << stranger << foreign << S{0} << 30 << 1000 << 2 << 0 << 1;
    // Shown like any reply: the source port is not compared.
    QTest::newRow("duplicated replies from the kit's address")
        << L{} << kitAddress << Payload::CopyOfKitReply << S{9, 10} << 40 << 2000 << 2 << 5 << 1;
    QTest::newRow("replies 300 ms late")
        << L{"--delay", "300"} << nobody << foreign << S{} << 0 << 0 << 6 << 4 << 1;
    QTest::newRow("replies 600 ms late, past the next poll")
        << L{"--delay", "600"} << nobody << foreign << S{} << 0 << 0 << 6 << 3 << 1;
    QTest::newRow("replies late and half of them dropped")
        << L{"--delay", "300", "--drop", "50", "--seed", "3"} << nobody << foreign << S{} << 0 << 0
        << 8 << 1 << 1;
    QTest::newRow("kit answering from the wrong address")
        << L{"--from", QString::fromStdString(WrongAddress)} << nobody << foreign << S{} << 0 << 0
        << 5 << 0 << 1;
}

void TestHostile::phase()
{
    QFETCH(QStringList, kitFaults);
    QFETCH(From, from);
    QFETCH(Payload, payload);
    QFETCH(QList<int>, sizes);
    QFETCH(int, count);
    QFETCH(int, overMs);
    QFETCH(int, ticks);
    QFETCH(int, minShown);
    QFETCH(int, rounds);
    const Phase p{kitFaults, from,    payload, sizes, count, std::chrono::milliseconds(overMs),
                  ticks,     minShown};
    long afterFirst = 0;
    for (int round = 1; round <= rounds; ++round) {
        QString why;
        QVERIFY2(runPhase(p, why), qPrintable(QStringLiteral("round %1: ").arg(round) + why));
        if (round == 1)
            afterFirst = residentKb();
    }
    // Under AddressSanitizer freed memory sits in its quarantine and the
    // resident size says nothing about growth; LeakSanitizer checks there.
    if (rounds > 1 && !RunningUnderAddressSanitizer) {
        const long afterLast = residentKb();
        qInfo("resident memory %ld kB after the first round, %ld kB after the last", afterFirst,
              afterLast);
        QVERIFY(afterFirst > 0);
        QVERIFY2(afterLast - afterFirst < 4096,
                 qPrintable(QStringLiteral("grew by %1 kB").arg(afterLast - afterFirst)));
    }
}

void TestHostile::cleanupTestCase()
{
    m_panel.reset();
    m_watch.reset();
    QVERIFY(m_kit.stop());
}

QTEST_MAIN(TestHostile)
#include "tst_hostile.moc"
