#pragma once

// One exchange with the kit as marloctl reports it, and the three ways of
// writing it: an aligned line for a person, one JSON object per line (NDJSON)
// and a CSV row. Readings come from the protocol's own decoding; the texts
// are made here, locale-free, with a UTF-8 degree sign.

#include "base/texts.h"
#include "link/link.h"
#include "protocol/datagrams.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct ExchangeRecord {
    std::chrono::system_clock::time_point sentAt;
    std::chrono::microseconds sinceFirst{0}; // from the first request of the run
    PanelRequest request;
    ExchangeResult result;
    ReplyBuffer reply{};
    std::chrono::microseconds roundTrip{0}; // request sent to datagram taken
};

// The host as given on the command line and the address it resolved to.
struct RecordSource {
    std::string host;
    sockaddr_in device{};
};

// A reply the panel would take and show: from the kit's address, 9 or 10 bytes.
bool Answered(const ExchangeRecord &record);

// Why a record holds no readings: "no reply", "refused: 11 bytes",
// "refused: from 10.0.0.9", "send failed"; empty for an answered one.
std::string ReasonText(const ExchangeRecord &record);

// "0.2.....": key k's digit where it is down, a dot where it is up.
std::string KeysText(std::uint8_t keys);

// Each ends with a newline.
std::string HumanLine(const ExchangeRecord &record);
std::string JsonLine(const ExchangeRecord &record, const RecordSource &source);
std::string CsvHeader();
std::string CsvRow(const ExchangeRecord &record, const RecordSource &source);
