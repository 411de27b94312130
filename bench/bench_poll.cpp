// Poll rhythm. `--subject panel`: the real panel, offscreen, connected to a
// device stand-in that stamps each request's arrival and answers after
// --hold-ms, so each tick holds the GUI thread that long in its exchange.
// `--subject timer`: the baseline, a bare precise 500 ms QTimer whose handler
// sends the same datagram to the same kind of device and then blocks for
// --hold-ms. Period = difference of consecutive arrivals at the device.
//
//   bench_poll --subject panel|timer [--address 127.0.6.1] [--ticks 200]
//              [--hold-ms 150] [--phase-ms 0] [--dump]
//
// --phase-ms starts the first tick at that offset within a 500 ms grid of the
// machine's monotonic clock, so two runs started together (the panel and its
// baseline) do not wake at the same moments. --dump lists every period on
// standard error.

#include "benchdevice.h"
#include "panelsession.h"
#include "stats.h"

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Options {
    std::string subject = "panel";
    std::string address = "127.0.6.1";
    int ticks = 200;
    int holdMs = 150;
    int phaseMs = 0;
    bool dump = false;
};

// The baseline's handler: the panel's request to the device, then the hold.
class BareTicker {
public:
    BareTicker(const sockaddr_in &device, int holdMs) : m_device(device), m_holdMs(holdMs)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(500);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start() { m_timer.start(); }

private:
    void tick()
    {
        const std::uint8_t request[5] = {0x00, 0x06, 0x5B, 0x4F, 0x66};
        m_socket.sendTo(m_device, request, sizeof request);
        std::this_thread::sleep_for(std::chrono::milliseconds(m_holdMs));
    }

    QTimer m_timer;
    sockaddr_in m_device;
    int m_holdMs;
    UdpSocket m_socket = UdpSocket::Create();
};

} // namespace

int main(int argc, char **argv)
{
    Options o;
    CLI::App options{"Poll rhythm of the panel (or of a bare timer) against a device stand-in",
                     "bench_poll"};
    options.add_option("--subject", o.subject)->check(CLI::IsMember({"panel", "timer"}));
    options.add_option("--address", o.address);
    options.add_option("--ticks", o.ticks)->check(CLI::PositiveNumber);
    options.add_option("--hold-ms", o.holdMs)->check(CLI::NonNegativeNumber);
    options.add_option("--phase-ms", o.phaseMs)->check(CLI::Range(0, 499));
    options.add_flag("--dump", o.dump);
    CLI11_PARSE(options, argc, argv);
    UseOffscreenPlatform();
    QApplication qt(argc, argv);

    BenchDevice device(o.address, 2345, std::size_t(o.ticks) + 16);
    if (!device.isOpen()) {
        std::fprintf(stderr, "bench_poll: cannot bind %s:2345\n", o.address.c_str());
        return 1;
    }
    device.setAnswer(o.subject == "panel" ? BenchDevice::Answer::Fixed
                                          : BenchDevice::Answer::Silent);
    device.setReplyDelay(std::chrono::milliseconds(o.holdMs));
    const std::size_t wanted = std::size_t(o.ticks);
    device.setOnRequest([wanted](std::size_t index) {
        if (index + 1 == wanted)
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    QTimer::singleShot(o.ticks * 500 + 20000, qApp, [] {
        std::fprintf(stderr, "bench_poll: the ticks did not all come\n");
        QCoreApplication::exit(1);
    });

    std::unique_ptr<PanelSession> panel;
    std::unique_ptr<BareTicker> bare;
    if (o.subject == "panel")
        panel = std::make_unique<PanelSession>();
    else
        bare = std::make_unique<BareTicker>(LoopbackAddress(o.address, 2345), o.holdMs);

    // The first tick comes one interval after Connect (or start): on the phase.
    bench::sleepUntilPhase(o.phaseMs);
    if (panel)
        panel->connectTo(QString::fromStdString(o.address));
    else
        bare->start();
    if (QApplication::exec() != 0)
        return 1;
    if (panel && panel->form()->LEDrx->BrushColor() != clLime) {
        std::fprintf(stderr, "bench_poll: the panel did not take the device's replies\n");
        return 1;
    }

    const std::size_t n = std::min(device.count(), wanted);
    std::vector<double> periodsMs;
    std::vector<double> deviationsMs;
    for (std::size_t i = 1; i < n; ++i) {
        const double ms = double(device.request(i).atNs - device.request(i - 1).atNs) / 1e6;
        periodsMs.push_back(ms);
        if (o.dump)
            std::fprintf(stderr, "%s period %zu: %.3f ms\n", o.subject.c_str(), i, ms);
        deviationsMs.push_back(std::abs(ms - 500.0));
    }
    const double driftMs =
        double(device.request(n - 1).atNs - device.request(0).atNs) / 1e6 - double(n - 1) * 500.0;

    const std::string key = "poll." + o.subject + ".";
    bench::result((key + "ticks").c_str(), double(n));
    bench::result((key + "median_ms").c_str(), bench::median(periodsMs));
    bench::result((key + "p99dev_ms").c_str(), bench::quantile(deviationsMs, 0.99));
    bench::result((key + "maxdev_ms").c_str(), bench::maximum(deviationsMs));
    bench::result((key + "drift_ms").c_str(), driftMs);
    return 0;
}
