// marlo-bridge: many kits on MQTT. See --help, marlo-bridge(1) and
// marlo-bridge.toml(5).

#include "base/openfiles.h"
#include "base/stopsignal.h"
#include "bridge/config.h"
#include "bridge/hostretry.h"
#include "bridge/lifecycle.h"
#include "bridge/log.h"
#include "bridge/metrics.h"
#include "bridge/mqttside.h"
#include "bridge/poller.h"
#include "bridge/probe.h"
#include "bridge/servedkit.h"
#include "bridge/web.h"

#include <CLI/CLI.hpp>
#include <malloc.h>
#include <mosquitto.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int ExitBrokerUnreached = 4;

// --check-config's probe and --forget subscribe to no command, so none reaches
// them.
class NoCommands : public KitCommands {
public:
    void command(std::size_t, const KitCommand &) override {}
};

std::string NoKits(const BridgeConfig &config)
{
    return config.file + ": no kits: list each kit in a [[kit]] table";
}

// What a run hands to the next after a reload: the configuration it ran on
// and each of its kits' outputs, by that configuration's kit index.
struct Handover {
    const BridgeConfig *previous = nullptr;
    std::vector<KitCommand> outputs;
    std::vector<int> availability;                // what the log last said of each kit (Poller)
    std::vector<std::optional<ServedKit>> served; // each served kit's client table
    bool fallingBack = false; // the new file's run could not start: the old one again
};

struct Run {
    Poller::RunEnd end = Poller::RunEnd::Failed;
    std::string startError;                       // why the run never polled ("" when it did)
    int exitCode = 1;                             // for a start error: ExitConfigError or 1
    std::vector<KitCommand> outputs;              // Reload: the kits' outputs as the run left them
    std::vector<int> availability;                // Reload: what the log last said of each kit
    std::vector<std::optional<ServedKit>> served; // Reload: the served kits' client tables
    std::optional<BridgeConfig> next;             // Reload: the new file, read and checked
};

// One run of the bridge on `config`: the kits polled, the MQTT side and the
// HTTP server, until a stop signal, a failure or a SIGHUP whose file is good.
// A SIGHUP with a bad file is refused with its line, and polling goes on.
// After a reload (`handover`), each kit that was there before keeps its
// outputs, unless the file changed the kit's display or level.
Run RunBridge(const BridgeConfig &file, const Handover *handover)
{
    Run run;
    BridgeConfig config = file; // with the outputs a reload hands on
    // A socket per kit: a thousand kits need more than the usual soft limit
    // of 1024 open files.
    std::string limitError;
    if (!RaiseOpenFileLimit(config.kits.size() + 64, std::to_string(config.kits.size()) + " kits",
                            limitError))
        LogLine("%s; the kits beyond it will not be polled", limitError.c_str());

    std::vector<std::optional<std::size_t>> before(config.kits.size());
    if (handover)
        before = CarryOutputs(*handover->previous, handover->outputs, config);
    std::vector<bool> carried(config.kits.size());
    std::vector<int> told(config.kits.size(), -1);
    for (std::size_t i = 0; i < config.kits.size(); ++i) {
        carried[i] = before[i].has_value();
        if (before[i] && *before[i] < handover->availability.size())
            told[i] = handover->availability[*before[i]];
    }

    // Bound first: a served address another program holds is a fault of the
    // configuration, found before anything starts.
    ServedSockets served = OpenServedSockets(config.kits);
    if (!served.error.empty()) {
        run.startError = config.file + ":" + served.error;
        run.exitCode = ExitConfigError;
        return run;
    }

    // The poller first: the MQTT side hands it the commands from the start.
    // Every listener is in the fan before the poll loop runs.
    KitEventsFan fan;
    Poller poller(config.kits, fan, std::move(served.sockets));
    if (!poller.openError().empty()) {
        run.startError = poller.openError();
        return run;
    }
    poller.carryAvailability(told);
    // A kit whose outputs this run does not carry over waits for those the
    // broker may hold from before, so that its first request is not the file's.
    std::vector<bool> held(config.kits.size());
    for (std::size_t i = 0; i < config.kits.size(); ++i)
        held[i] = !carried[i];
    poller.holdFirstPolls(held);
    // Kits whose host did not resolve: offline, and looked up again.
    const HostRetry retry(
        HostRetry::Unresolved(config.kits),
        [&poller](std::size_t kit, const sockaddr_in &address) { poller.resolved(kit, address); });
    for (std::size_t i = 0; i < config.kits.size(); ++i) {
        const KitConfig &kit = config.kits[i];
        if (kit.served() &&
            (!before[i] || handover->previous->kits[*before[i]].serveText != kit.serveText))
            LogLine("kit %s served on %s", kit.name.c_str(), kit.serveText.c_str());
    }
    MqttSide mqtt(config, fan, poller);
    if (handover) {
        mqtt.followReload(carried);
        // The state goes on naming who made the last change of a kit whose
        // outputs were carried over (the file left its display and level).
        for (std::size_t i = 0; i < config.kits.size(); ++i) {
            if (!before[i] || *before[i] >= handover->outputs.size())
                continue;
            const KitConfig &was = handover->previous->kits[*before[i]];
            if (was.display == file.kits[i].display && was.level == file.kits[i].level)
                mqtt.changedBy(i, handover->outputs[*before[i]].source);
        }
    }
    fan.add(mqtt);
    // One HTTP server: the lab page with its API, live updates and /metrics
    // ([web]), or /metrics and a landing page alone ([metrics]).
    std::optional<Metrics> metrics;
    std::optional<WebSide> web;
    const std::string &listen =
        config.web.listen.empty() ? config.metricsListen : config.web.listen;
    if (!listen.empty()) {
        std::vector<MetricsKit> kits;
        for (const KitConfig &kit : config.kits)
            kits.push_back({kit.name, kit.level, kit.served()});
        metrics.emplace(kits);
        fan.add(*metrics);
        WebSide::Setup setup;
        setup.listen = listen;
        setup.page = !config.web.listen.empty();
        setup.tlsCert = config.web.tlsCertPath;
        setup.tlsKey = config.web.tlsKeyPath;
        setup.users = config.web.users;
        // The file's own values: `config` holds what a reload carried over.
        for (const KitConfig &kit : file.kits)
            setup.fileOutputs.push_back({kit.display, kit.level});
        setup.metrics = &*metrics;
        try {
            web.emplace(setup, config.kits, [&poller](std::size_t kit, const KitCommand &command) {
                poller.command(kit, command);
            });
        } catch (const std::runtime_error &error) {
            run.startError = error.what();
            return run;
        }
        fan.add(*web);
        const std::string url = std::string(web->tls() ? "https" : "http") + "://" +
                                listen.substr(0, listen.rfind(':')) + ":" +
                                std::to_string(web->port());
        if (!handover && setup.page)
            LogLine("lab page on %s/ (changes %s), metrics on %s/metrics", url.c_str(),
                    setup.users.empty() ? "from this machine only" : "after a login", url.c_str());
        else if (!handover)
            LogLine("metrics on %s/metrics", url.c_str());
    }

    if (!handover)
        LogLine("bridge %s: %zu %s, broker %s:%d", config.bridgeId.c_str(), config.kits.size(),
                config.kits.size() == 1 ? "kit" : "kits", config.mqtt.host.c_str(),
                config.mqtt.port);
    // A kit served on the same address keeps its clients, each with its
    // baseline: a reload hands no kit back to what a client sent before.
    // Once every listener is in the fan, which hears their number.
    std::vector<std::optional<ServedKit>> tables(config.kits.size());
    for (std::size_t i = 0; i < config.kits.size(); ++i)
        if (before[i] && *before[i] < handover->served.size() &&
            handover->previous->kits[*before[i]].serveText == config.kits[i].serveText)
            tables[i] = handover->served[*before[i]];
    poller.carryServed(std::move(tables));
    if (!mqtt.start()) {
        run.startError = "no MQTT client";
        return run;
    }
    if (handover && !handover->fallingBack)
        LogLine("reloaded %s: %s", config.file.c_str(),
                ReloadSummary(*handover->previous, file).c_str());

    for (;;) {
        run.end = poller.run();
        if (run.end != Poller::RunEnd::Reload)
            break;
        TakeReloadRequest();
        ConfigResult next = LoadConfig(config.file);
        const std::string why = !next.config                ? next.error
                                : next.config->kits.empty() ? NoKits(*next.config)
                                                            : "";
        if (why.empty()) {
            run.next = std::move(next.config);
            break;
        }
        LogLine("reload refused: %s; still running on the previous configuration", why.c_str());
    }
    if (run.end == Poller::RunEnd::Reload) {
        // Nothing published on the way out: the next run takes over at once,
        // and what it no longer lists it clears itself.
        mqtt.stop(MqttSide::StopKind::Reload);
        web.reset();
        run.outputs = poller.outputs();
        run.availability = poller.availability();
        run.served = poller.takeServed();
        return run;
    }
    LogLine("stopping");
    // The MQTT side first: its stop still tells every listener in the fan
    // (the web side among them) that the connection is gone. Then the web
    // side, whose streams end at once.
    mqtt.stop();
    web.reset();
    return run;
}

} // namespace

int main(int argc, char *argv[])
{
    // The bridge runs for months with a dozen threads (the poll, MQTT, the
    // web workers): glibc would give each thread that allocates a heap of its
    // own, up to 16 here, and memory grew by a heap each time a scrape or a
    // page landed on a worker new to it, and stayed grown after a burst (a
    // broker outage's queue). One heap keeps it flat: each thread's cache of
    // small blocks still spares it the heap's lock most of the time.
    mallopt(M_ARENA_MAX, 1);
    CLI::App app("marlo-bridge: polls MARLO kits as the panel does and puts them on MQTT",
                 "marlo-bridge");
    std::string configFile = "/etc/marlo/bridge.toml";
    bool checkOnly = false;
    bool forget = false;
    bool verbose = false;
    app.add_option("-c,--config", configFile, "the configuration file (marlo-bridge.toml(5))")
        ->capture_default_str();
    bool probeToo = false;
    CLI::Option *check =
        app.add_flag("--check-config", checkOnly,
                     "read the configuration, print what was understood, connect to the broker "
                     "once and report; exit 0 when all is well");
    app.add_flag("--probe", probeToo,
                 "with --check-config: also send each kit one request (the file's display and "
                 "level) and bind the served and web ports once; a line per fault, exit 5")
        ->needs(check);
    app.add_flag("--forget", forget,
                 "clear all that this configuration's bridge id published on the broker (its "
                 "state, kit list, and its kits' topics that no other bridge lists), then exit; "
                 "for renaming or retiring a bridge (stop it first)");
    app.add_flag("--verbose", verbose,
                 "log as log_level = \"debug\": refused datagrams (a line per kind per kit per "
                 "second)");
    app.set_version_flag("--version", "marlo-bridge " MARLO_VERSION);
    app.footer("SIGTERM or SIGINT stops the bridge cleanly; SIGHUP (systemctl reload) reads the "
               "configuration again, refusing a bad file while the bridge runs on. See "
               "marlo-bridge(1).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        const int code = app.exit(error);       // prints help, the version or the fault
        return code == 0 ? 0 : ExitConfigError; // a usage error, as a bad file
    }

    std::signal(SIGPIPE, SIG_IGN);
    const ConfigResult loaded = LoadConfig(configFile);
    if (!loaded.config) {
        std::fprintf(stderr, "marlo-bridge: %s\n", loaded.error.c_str());
        return loaded.exitCode;
    }
    const BridgeConfig &config = *loaded.config;
    SetDebugLog(verbose || config.debugLog);
    mosquitto_lib_init();

    if (forget) {
        KitEvents none;
        NoCommands noCommands;
        MqttSide side(config, none, noCommands);
        const std::string problem =
            side.forget(std::chrono::seconds(10),
                        [](const std::string &line) { std::printf("%s\n", line.c_str()); });
        mosquitto_lib_cleanup();
        if (!problem.empty()) {
            std::fprintf(stderr, "marlo-bridge: --forget: %s:%d: %s\n", config.mqtt.host.c_str(),
                         config.mqtt.port, problem.c_str());
            return ExitBrokerUnreached;
        }
        std::printf("bridge %s forgotten on %s:%d\n", config.bridgeId.c_str(),
                    config.mqtt.host.c_str(), config.mqtt.port);
        return 0;
    }
    // A bridge without kits would run and publish nothing: an installed
    // service left with the example file, most likely.
    const std::string noKits = NoKits(config);

    if (checkOnly) {
        std::fputs(DescribeConfig(config).c_str(), stdout);
        for (const std::string &warning : loaded.warnings)
            std::fprintf(stderr, "marlo-bridge: warning: %s\n", warning.c_str());
        if (config.kits.empty()) {
            std::fprintf(stderr, "marlo-bridge: %s\n", noKits.c_str());
            mosquitto_lib_cleanup();
            return ExitConfigError;
        }
        KitEvents none;
        NoCommands noCommands;
        MqttSide probe(config, none, noCommands);
        const std::string problem = probe.tryOnce(std::chrono::seconds(5));
        if (problem.empty())
            std::printf("# MQTT: connected to %s:%d\n", config.mqtt.host.c_str(), config.mqtt.port);
        else
            std::printf("# MQTT: %s:%d: %s\n", config.mqtt.host.c_str(), config.mqtt.port,
                        problem.c_str());
        mosquitto_lib_cleanup();
        std::size_t faults = 0;
        if (probeToo) {
            std::vector<std::string> lines = ProbeKits(config);
            const std::vector<std::string> ports = ProbePorts(config);
            lines.insert(lines.end(), ports.begin(), ports.end());
            for (const std::string &line : lines)
                std::fprintf(stderr, "marlo-bridge: %s\n", line.c_str());
            faults = lines.size();
            std::printf("# probe: %zu %s\n", faults, faults == 1 ? "fault" : "faults");
        }
        return !problem.empty() ? ExitBrokerUnreached : faults > 0 ? ExitProbeFault : 0;
    }

    if (config.kits.empty()) {
        std::fprintf(stderr, "marlo-bridge: %s\n", noKits.c_str());
        mosquitto_lib_cleanup();
        return ExitConfigError;
    }

    // Before any thread starts, so that every thread keeps the stop and
    // reload signals blocked and only the poll loop's wait takes them.
    CatchStopSignals();
    CatchReloadSignal();
    BridgeConfig current = std::move(*loaded.config);
    Run run = RunBridge(current, nullptr);
    if (!run.startError.empty()) {
        std::fprintf(stderr, "marlo-bridge: %s\n", run.startError.c_str());
        mosquitto_lib_cleanup();
        return run.exitCode;
    }
    while (run.end == Poller::RunEnd::Reload) {
        BridgeConfig next = std::move(*run.next);
        const Handover handover{&current, std::move(run.outputs), std::move(run.availability),
                                std::move(run.served)};
        SetDebugLog(verbose || next.debugLog);
        run = RunBridge(next, &handover);
        if (run.startError.empty()) {
            current = std::move(next);
            continue;
        }
        // The new file's kits could not start (a served address or the
        // page's port that another program holds): the old file again, each
        // kit with the outputs it had.
        LogLine("reload refused: %s; back on the previous configuration", run.startError.c_str());
        SetDebugLog(verbose || current.debugLog);
        const Handover back{&current, handover.outputs, handover.availability, handover.served,
                            true};
        run = RunBridge(current, &back);
        if (!run.startError.empty()) {
            LogLine("the previous configuration does not start again either: %s",
                    run.startError.c_str());
            break;
        }
    }
    mosquitto_lib_cleanup();
    return run.end == Poller::RunEnd::Stopped ? 0 : 1;
}
