#include "marloctl/poller.h"

#include "base/stopsignal.h"
#include "protocol/segments.h"

#include <string>

namespace {

std::string formatted(OutputFormat format, const ExchangeRecord &record, const RecordSource &source)
{
    switch (format) {
    case OutputFormat::Json:
        return JsonLine(record, source);
    case OutputFormat::Csv:
        return CsvRow(record, source);
    case OutputFormat::Human:
        break;
    }
    return HumanLine(record);
}

// False when the reader has gone (EPIPE with SIGPIPE ignored) or the output
// failed otherwise; either way there is no one left to write records for.
bool write(std::FILE *out, const std::string &text)
{
    return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

} // namespace

ExchangeRecord ExchangeOnce(SocketHandle socket, const sockaddr_in &device,
                            const PanelRequest &request, int timeoutMs)
{
    ExchangeRecord record;
    record.request = request;
    const auto bytes = request.bytes();
    record.sentAt = std::chrono::system_clock::now();
    const auto started = SteadyClock::now();
    record.result = Exchange(socket, device, bytes.data(), RequestLength, record.reply.data(),
                             ReplyBufferSize, timeoutMs);
    record.roundTrip =
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started);
    return record;
}

int RunPolls(const CtlOptions &o, const RecordSource &source, std::FILE *out)
{
    UdpSocket socket(OpenDeviceSocket());
    const PanelRequest request = BuildRequest(MaxLevel, MaxLevel - o.level, o.display);
    const int exchanges = o.watch ? 0 : std::max(o.count, 1); // 0: until stopped
    if (o.watch || exchanges > 1)
        CatchStopSignals();
    // A kit that marlo-bridge serves takes a client's first request as its
    // baseline and changes only what the client's later requests change, so
    // that a run that only watches never changes it. With HOST:PORT, the
    // form for such a kit, a given --display or --level is made a change
    // there by a first exchange, not recorded, that differs in just those
    // outputs (a kit itself shows it for one round trip, then the outputs
    // given). Without them only the recorded requests are sent, which a
    // served kit never takes as a change.
    if (o.portInHost && (o.displayGiven || o.levelGiven)) {
        const std::string display = !o.displayGiven       ? o.display
                                    : o.display == "    " ? "----"
                                                          : "    ";
        const int level = !o.levelGiven ? o.level : o.level == 0 ? 1 : 0;
        ExchangeOnce(socket.handle(), source.device,
                     BuildRequest(MaxLevel, MaxLevel - level, display), o.timeoutMs);
    }
    if (o.format == OutputFormat::Csv && !write(out, CsvHeader()))
        return ExitAnswered;

    int exitCode = ExitAnswered;
    const auto interval = std::chrono::milliseconds(o.intervalMs);
    const auto first = SteadyClock::now();
    auto due = first;
    for (int done = 0;;) {
        ExchangeRecord record = ExchangeOnce(socket.handle(), source.device, request, o.timeoutMs);
        record.sinceFirst = std::chrono::duration_cast<std::chrono::microseconds>(
            SteadyClock::now() - record.roundTrip - first);
        if (o.watch)
            exitCode = Answered(record) ? ExitAnswered : ExitNotAnswered;
        else if (!Answered(record))
            exitCode = ExitNotAnswered;
        if (!write(out, formatted(o.format, record, source)))
            break;
        if (++done == exchanges)
            break;
        due = NextDeadline(due, interval, SteadyClock::now());
        if (!SleepUntil(due))
            break;
    }
    return exitCode;
}
