// Quick-poll latency: display-changing characters typed into the panel's
// display field at random moments between ticks, each timed from just before
// its key event to the arrival at the device of the request that carries it.
// The ideal is the quick interval, 50 ms.
// `--subject timer` measures what the platform itself gives, as a reference:
// at the same moments a bare precise single-shot QTimer of 50 ms is started,
// and its handler sends the same request to the same kind of device.
//
//   bench_quickpoll [--subject panel|timer] [--address 127.0.6.2] [--samples 100]
//                   [--seed 1] [--dump]
//
// Each key falls 30 to 420 ms (uniformly at random) after the previous tick,
// so its quick tick, 50 ms later, always comes before the next regular one.
// --dump lists, per sample, when the key handling ended, when the tick began
// and when the request arrived, each counted from the key event.

#include "benchdevice.h"
#include "panelsession.h"
#include "protocol/segments.h"
#include "stats.h"

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QKeyEvent>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// The bare reference: a 50 ms single shot that sends what the panel would.
class BareQuickPoll {
public:
    explicit BareQuickPoll(const sockaddr_in &device) : m_device(device)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(QuickPollIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { send(); });
    }
    void change(char key)
    {
        m_key = key;
        m_timer.start();
    }

private:
    void send()
    {
        const std::uint8_t request[5] = {0x00, 0x06, 0x5B, 0x4F,
                                         EncodeSegment(std::uint8_t(m_key))};
        m_socket.sendTo(m_device, request, sizeof request);
    }

    QTimer m_timer;
    sockaddr_in m_device;
    UdpSocket m_socket = UdpSocket::Create();
    char m_key = '0';
};

class Typist {
public:
    // `form` null: the changes go to `bare` instead.
    Typist(const BenchDevice &device, TFmainform *form, BareQuickPoll *bare, int samples,
           unsigned seed)
        : m_device(device), m_form(form), m_bare(bare), m_samples(samples), m_random(seed)
    {}

    // On the GUI thread, after the device has logged request `index`.
    void requestArrived(std::size_t index)
    {
        const BenchDevice::Request &r = m_device.request(index);
        if (m_awaiting) {
            m_awaiting = false;
            m_latenciesMs.push_back(double(r.atNs - m_keyAtNs) / 1e6);
            if (m_dump && m_form)
                std::fprintf(stderr, "key handled %.3f ms, tick began %.3f ms, arrival %.3f ms\n",
                             double(m_keyDoneNs - m_keyAtNs) / 1e6,
                             double(m_tickNs - m_keyAtNs) / 1e6, double(r.atNs - m_keyAtNs) / 1e6);
            if (r.length != 5 || r.bytes[4] != EncodeSegment(std::uint8_t(m_key)))
                ++m_wrongRequests;
            if (int(m_latenciesMs.size()) == m_samples) {
                QCoreApplication::quit();
                return;
            }
        } else if (m_scheduled) {
            return; // a regular tick before the key: it stays scheduled
        }
        std::uniform_int_distribution<int> pause(30, 420);
        const std::int64_t keyAt = r.atNs + std::int64_t(pause(m_random)) * 1'000'000;
        const int inMs = int(std::max<std::int64_t>(0, (keyAt - bench::nowNs()) / 1'000'000));
        m_scheduled = true;
        QTimer::singleShot(inMs, Qt::PreciseTimer, qApp, [this] { type(); });
    }

    // The panel's poll timer calls this as each tick begins.
    void tickBegan() { m_tickNs = bench::nowNs(); }
    void setDump(bool dump) { m_dump = dump; }

    const std::vector<double> &latenciesMs() const { return m_latenciesMs; }
    int wrongRequests() const { return m_wrongRequests; }
    int keysWithoutQuickPoll() const { return m_keysWithoutQuickPoll; }

private:
    void type()
    {
        m_scheduled = false;
        m_key = char('0' + m_next);
        m_next = (m_next + 1) % 10; // consecutive digits differ: every key changes the text
        const QString text(QChar::fromLatin1(m_key));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_0 + (m_key - '0'), Qt::NoModifier, text);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_0 + (m_key - '0'), Qt::NoModifier, text);
        m_keyAtNs = bench::nowNs();
        if (!m_form) {
            m_bare->change(m_key);
            m_awaiting = true;
            return;
        }
        QApplication::sendEvent(m_form->Edisplay, &press);
        QApplication::sendEvent(m_form->Edisplay, &release);
        m_keyDoneNs = bench::nowNs();
        if (m_form->Trefresh->Interval() != QuickPollIntervalMs)
            ++m_keysWithoutQuickPoll;
        m_awaiting = true;
    }

    const BenchDevice &m_device;
    TFmainform *m_form;
    BareQuickPoll *m_bare;
    int m_samples;
    std::mt19937 m_random;
    bool m_awaiting = false;
    bool m_scheduled = false;
    char m_key = '0';
    int m_next = 5;
    std::int64_t m_keyAtNs = 0;
    std::int64_t m_keyDoneNs = 0;
    std::int64_t m_tickNs = 0;
    bool m_dump = false;
    std::vector<double> m_latenciesMs;
    int m_wrongRequests = 0;
    int m_keysWithoutQuickPoll = 0;
};

} // namespace

int main(int argc, char **argv)
{
    std::string subject = "panel";
    std::string address = "127.0.6.2";
    int samples = 100;
    unsigned seed = 1;
    bool dump = false;
    CLI::App options{"Quick-poll latency of the panel (or of a bare timer) after a typed key",
                     "bench_quickpoll"};
    options.add_option("--subject", subject)->check(CLI::IsMember({"panel", "timer"}));
    options.add_option("--address", address);
    options.add_option("--samples", samples)->check(CLI::PositiveNumber);
    options.add_option("--seed", seed);
    options.add_flag("--dump", dump);
    CLI11_PARSE(options, argc, argv);
    UseOffscreenPlatform();
    QApplication qt(argc, argv);

    BenchDevice device(address, 2345, std::size_t(samples) * 2 + 64);
    if (!device.isOpen()) {
        std::fprintf(stderr, "bench_quickpoll: cannot bind %s:2345\n", address.c_str());
        return 1;
    }
    device.setAnswer(BenchDevice::Answer::Fixed);

    std::unique_ptr<PanelSession> panel;
    std::unique_ptr<BareQuickPoll> bare;
    if (subject == "panel") {
        panel = std::make_unique<PanelSession>();
        panel->form()->Edisplay->setFocus(Qt::MouseFocusReason);
    } else {
        bare = std::make_unique<BareQuickPoll>(LoopbackAddress(address, 2345));
    }
    Typist typist(device, panel ? panel->form() : nullptr, bare.get(), samples, seed);
    typist.setDump(dump);
    if (panel) {
        TTimer *poll = panel->form()->Trefresh;
        poll->OnTimer = [&typist, inner = poll->OnTimer](QObject *sender) {
            typist.tickBegan();
            inner(sender);
        };
    }
    device.setOnRequest([&typist](std::size_t index) {
        QMetaObject::invokeMethod(
            qApp, [&typist, index] { typist.requestArrived(index); }, Qt::QueuedConnection);
    });
    QTimer::singleShot(samples * 600 + 20000, qApp, [] {
        std::fprintf(stderr, "bench_quickpoll: the quick polls did not all come\n");
        QCoreApplication::exit(1);
    });
    // The bare reference has no regular tick to start from: one request does.
    if (panel)
        panel->connectTo(QString::fromStdString(address));
    else
        bare->change('8');
    if (QApplication::exec() != 0)
        return 1;

    if (typist.wrongRequests() || typist.keysWithoutQuickPoll()) {
        std::fprintf(stderr,
                     "bench_quickpoll: %d requests without the typed key, %d keys "
                     "without a quick poll\n",
                     typist.wrongRequests(), typist.keysWithoutQuickPoll());
        return 1;
    }
    std::vector<double> offMs;
    for (const double ms : typist.latenciesMs())
        offMs.push_back(std::abs(ms - QuickPollIntervalMs));
    const std::string key = "quick." + subject + ".";
    bench::result((key + "samples").c_str(), double(typist.latenciesMs().size()));
    bench::result((key + "median_ms").c_str(), bench::median(typist.latenciesMs()));
    bench::result((key + "p99_ms").c_str(), bench::quantile(typist.latenciesMs(), 0.99));
    bench::result((key + "p99off_ms").c_str(), bench::quantile(offMs, 0.99));
    bench::result((key + "max_ms").c_str(), bench::maximum(typist.latenciesMs()));
    return 0;
}
