// One scrape for a lab of kits, every one answering, each beside a baseline
// taken in turns with it (median of --runs each):
// - Metrics::writeExposition for --kits kits beside a copy (memcpy) of the
//   same bytes into a buffer of their size;
// - a GET of /metrics from the bridge's web server with metrics only
//   (WebSide, as [metrics] listen sets it up; civetweb) beside a GET of the same bytes as a static
//   file from civetweb (its document_root, a temporary folder), both on --address (loopback), with
//   libcurl and one connection each.
// Prints "RESULT scrape.<figure> value".

#include "bridge/metrics.h"
#include "bridge/web.h"

#include <civetweb.h>
#include <curl/curl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::size_t Discard(char *, std::size_t size, std::size_t count, void *bytes)
{
    *static_cast<std::size_t *>(bytes) += size * count;
    return size * count;
}

// A GET of `url` on `curl`'s connection: milliseconds, and the bytes received.
double Get(CURL *curl, const std::string &url, std::size_t &bytes)
{
    bytes = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    const auto t0 = std::chrono::steady_clock::now();
    const CURLcode result = curl_easy_perform(curl);
    const auto t1 = std::chrono::steady_clock::now();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK || status != 200) {
        std::fprintf(stderr, "bench_scrape: %s: %s, status %ld\n", url.c_str(),
                     curl_easy_strerror(result), status);
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"A scrape's text for many kits beside a copy of its bytes"};
    unsigned kits = 1000, runs = 50;
    std::string address = "127.10.255.3";
    app.add_option("--kits", kits, "kits, all answering");
    app.add_option("--address", address, "loopback address of both HTTP servers");
    app.add_option("--runs", runs, "scrapes and copies, each");
    CLI11_PARSE(app, argc, argv);

    std::vector<MetricsKit> config;
    for (unsigned k = 0; k < kits; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "kit%04u", k);
        config.push_back({name, 3});
    }
    Metrics metrics(config);
    for (unsigned poll = 0; poll < 40; ++poll)
        for (unsigned k = 0; k < kits; ++k) {
            const PanelReadings r{40 + int(poll % 9), poll % 101, 33, 67, std::uint8_t(k)};
            metrics.pollEnded(k, PollResult::Reply, &r,
                              std::chrono::microseconds(90 + (k * 37 + poll * 11) % 900));
        }
    using Clock = std::chrono::steady_clock;
    std::string reference;
    metrics.writeExposition(reference);
    std::vector<char> copy(reference.size());
    std::vector<double> write, memcpyMs;
    for (unsigned r = 0; r < runs; ++r) {
        std::string text;
        auto t0 = Clock::now();
        metrics.writeExposition(text);
        auto t1 = Clock::now();
        std::memcpy(copy.data(), reference.data(), reference.size());
        auto t2 = Clock::now();
        write.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        memcpyMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        if (text.size() < reference.size() / 2 || copy[r % copy.size()] == '\x01')
            return 1; // keeps both from being optimised away
    }

    // Over HTTP: the metrics server beside civetweb serving the same bytes
    // from a file.
    char folder[] = "/tmp/bench-scrape-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string file = std::string(folder) + "/metrics";
    if (std::FILE *f = std::fopen(file.c_str(), "wb")) {
        std::fwrite(reference.data(), 1, reference.size(), f);
        std::fclose(f);
    }
    WebSide::Setup setup;
    setup.listen = address + ":0";
    setup.page = false;
    setup.metrics = &metrics;
    const std::vector<KitConfig> noKits;
    WebSide server(setup, noKits, [](std::size_t, const KitCommand &) {});
    mg_callbacks callbacks{};
    const std::string listen = address + ":0";
    const char *options[] = {
        "listening_ports", listen.c_str(), "document_root", folder, "num_threads", "2", nullptr};
    mg_context *files = mg_start(&callbacks, nullptr, options);
    mg_server_port port{};
    if (!files || mg_get_server_ports(files, 1, &port) < 1)
        return 1;
    const std::string metricsUrl =
        "http://" + address + ":" + std::to_string(server.port()) + "/metrics";
    const std::string fileUrl = "http://" + address + ":" + std::to_string(port.port) + "/metrics";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *scraper = curl_easy_init();
    CURL *reader = curl_easy_init();
    std::vector<double> scrapeMs, fileMs;
    std::size_t scrapeBytes = 0, fileBytes = 0;
    for (unsigned r = 0; r < runs; ++r) {
        scrapeMs.push_back(Get(scraper, metricsUrl, scrapeBytes));
        fileMs.push_back(Get(reader, fileUrl, fileBytes));
    }
    curl_easy_cleanup(scraper);
    curl_easy_cleanup(reader);
    mg_stop(files);
    unlink(file.c_str());
    rmdir(folder);

    std::printf("RESULT scrape.kits %u\n", kits);
    std::printf("RESULT scrape.http_ms %.3f\n", Median(scrapeMs));
    std::printf("RESULT scrape.http_bytes %zu\n", scrapeBytes);
    std::printf("RESULT scrape.static_file_ms %.3f\n", Median(fileMs));
    std::printf("RESULT scrape.static_file_bytes %zu\n", fileBytes);
    std::printf("RESULT scrape.bytes %zu\n", reference.size());
    std::printf("RESULT scrape.bytes_per_kit %.1f\n", double(reference.size()) / kits);
    std::printf("RESULT scrape.write_ms %.3f\n", Median(write));
    std::printf("RESULT scrape.memcpy_ms %.4f\n", Median(memcpyMs));
    return 0;
}
