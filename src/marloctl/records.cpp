#include "marloctl/records.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace {

using Outcome = ExchangeResult::Outcome;

// "0.213": microseconds as milliseconds with three decimals.
std::string millisecondsText(std::chrono::microseconds us)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(us.count() / 1000),
                  static_cast<long long>(us.count() % 1000));
    return text;
}

PanelReadings readingsOf(const ExchangeRecord &r)
{
    return *DecodeReply(r.reply, r.result.length);
}

} // namespace

bool Answered(const ExchangeRecord &r)
{
    return r.result.outcome == Outcome::Reply && r.result.length >= MinReplyLength;
}

std::string ReasonText(const ExchangeRecord &r)
{
    switch (r.result.outcome) {
    case Outcome::Reply:
        return Answered(r) ? "" : "refused: " + std::to_string(r.result.length) + " bytes";
    case Outcome::TooLong:
        // Winsock does not tell how long a datagram it cut was.
        return r.result.length > 0
                   ? "refused: " + std::to_string(r.result.length) + " bytes"
                   : "refused: more than " + std::to_string(ReplyBufferSize) + " bytes";
    case Outcome::ForeignSender:
        return "refused: from " + AddressText(r.result.source.sin_addr);
    case Outcome::SendFailed:
        return "send failed";
    case Outcome::NoReply:
        break;
    }
    return "no reply";
}

std::string KeysText(std::uint8_t keys)
{
    std::string text;
    for (int k = 0; k < 8; ++k)
        text += (keys >> k) & 1 ? static_cast<char>('0' + k) : '.';
    return text;
}

std::string HumanLine(const ExchangeRecord &r)
{
    std::string line = ClockText(r.sentAt) + "  ";
    if (!Answered(r))
        return line + ReasonText(r) + '\n';
    const PanelReadings v = readingsOf(r);
    char text[160];
    std::snprintf(text, sizeof text,
                  "%6s\xC2\xB0"
                  "C  light %3u%%  trim1 %3u%%  trim2 %3u%%  keys %s  %8s ms\n",
                  CelsiusText(v.temp).c_str(), v.photo, v.trim1, v.trim2, KeysText(v.keys).c_str(),
                  millisecondsText(r.roundTrip).c_str());
    return line + text;
}

std::string JsonLine(const ExchangeRecord &r, const RecordSource &source)
{
    nlohmann::ordered_json json;
    json["time"] = IsoTimeText(r.sentAt);
    json["host"] = source.host;
    json["address"] = AddressText(source.device.sin_addr);
    json["port"] = ntohs(source.device.sin_port);
    json["sent"] = r.request.bytes();
    if (Answered(r)) {
        const PanelReply raw = ReadReplyWords(r.reply);
        const PanelReadings v = readingsOf(r);
        nlohmann::ordered_json reply;
        reply["length"] = r.result.length;
        reply["raw"] = {{"temp", raw.temp},
                        {"light", raw.photo},
                        {"trim1", raw.trim1},
                        {"trim2", raw.trim2},
                        {"keys", raw.keys}};
        reply["temp_c"] = v.temp / 2.0;
        reply["light"] = v.photo;
        reply["trim1"] = v.trim1;
        reply["trim2"] = v.trim2;
        reply["keys"] = v.keys;
        auto &pressed = reply["key"] = nlohmann::ordered_json::array();
        for (int k = 0; k < 8; ++k)
            pressed.push_back(((v.keys >> k) & 1) != 0);
        json["reply"] = std::move(reply);
        json["rtt_us"] = r.roundTrip.count();
    } else {
        json["reply"] = nullptr;
        json["reason"] = ReasonText(r);
        json["rtt_us"] = nullptr;
    }
    return json.dump() + '\n';
}

std::string CsvHeader()
{
    return "time,elapsed_s,host,status,length,temp_raw,light_raw,trim1_raw,trim2_raw,temp_c,"
           "light,trim1,trim2,keys,rtt_ms\n";
}

std::string CsvRow(const ExchangeRecord &r, const RecordSource &source)
{
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%lld.%03lld",
                  static_cast<long long>(r.sinceFirst.count() / 1000000),
                  static_cast<long long>(r.sinceFirst.count() / 1000 % 1000));
    // A host name holds no comma or quote (the address field's text could):
    // quoted only when it must be.
    std::string host = source.host;
    if (host.find_first_of(",\"\n") != std::string::npos) {
        std::string quoted = "\"";
        for (const char c : host)
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        host = quoted + '"';
    }
    std::string row = IsoTimeText(r.sentAt) + ',' + elapsed + ',' + host + ',';
    if (!Answered(r))
        return row + ReasonText(r) + ",,,,,,,,,,,\n";
    const PanelReply raw = ReadReplyWords(r.reply);
    const PanelReadings v = readingsOf(r);
    return row + "reply," + std::to_string(r.result.length) + ',' + std::to_string(raw.temp) + ',' +
           std::to_string(raw.photo) + ',' + std::to_string(raw.trim1) + ',' +
           std::to_string(raw.trim2) + ',' + CelsiusText(v.temp) + ',' + std::to_string(v.photo) +
           ',' + std::to_string(v.trim1) + ',' + std::to_string(v.trim2) + ',' +
           std::to_string(v.keys) + ',' + millisecondsText(r.roundTrip) + '\n';
}
