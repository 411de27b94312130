#pragma once

// The bridge's configuration file (TOML, see marlo-bridge.toml(5)): the
// bridge's name, the broker, and the kits. Exactly the documented keys are
// taken; anything else is refused with the file, the line and the key.

#include "link/udpsocket.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

inline constexpr int ExitConfigError = 2;

struct KitConfig {
    std::string name;
    std::string host;
    std::uint16_t port = 2345;
    std::string display = "1234"; // always four characters, as DisplayText gives them
    int level = 0;
    // Host and port, resolved when the file was read. A host that did not
    // resolve then leaves `resolved` false and the address without one: the
    // kit shows offline and its name is looked up again (HostRetry).
    sockaddr_in address{};
    bool resolved = false;
    int line = 0;                     // of the kit's [[kit]] (or [[kit_series]]) in the file
    std::optional<long> seriesNumber; // the kit's number in its [[kit_series]]
    int hostLine = 0;                 // of its host key
    // serve = "ADDRESS:PORT": the bridge answers the panel's protocol for
    // this kit there. Empty: nothing is opened for the kit.
    std::string serveText;
    sockaddr_in serve{};
    int serveLine = 0;
    bool served() const { return !serveText.empty(); }
};

struct MqttConfig {
    std::string host = "localhost";
    int port = 1883; // 8883 when tls_ca is given and port is not
    std::string baseTopic = "marlo";
    std::string discoveryPrefix = "homeassistant"; // empty: no discovery
    std::string username;
    std::string passwordFile; // as written
    std::string passwordPath; // where it was read (a relative one resolved)
    std::string password;     // read from passwordFile once; never printed
    std::string tlsCa;
};

// [web]: the lab page, its API and live updates, and /metrics, on one server.
struct WebConfig {
    std::string listen; // "ADDRESS:PORT"; empty: no page
    int listenLine = 0;
    std::string usersFile; // name:bcrypt-hash lines; empty: changes only from loopback
    std::string usersPath; // where it is read (a relative one resolved as password_file)
    std::string tlsCert;   // PEM files as written; both or neither
    std::string tlsKey;
    std::string tlsCertPath; // where they are read (resolved as usersPath)
    std::string tlsKeyPath;
    std::map<std::string, std::string> users; // read from usersFile: name -> hash
};

struct BridgeConfig {
    std::string file;
    std::string bridgeId;
    bool debugLog = false; // log_level = "debug"
    MqttConfig mqtt;
    std::string metricsListen; // [metrics] listen, "ADDRESS:PORT"; empty: no metrics
    int metricsLine = 0;
    WebConfig web;
    std::vector<KitConfig> kits;
};

struct ConfigResult {
    std::optional<BridgeConfig> config;
    int exitCode = 0;  // ExitConfigError when config is empty
    std::string error; // one line: "FILE:LINE: what is wrong"
    // "FILE:LINE: ..." for what is no fault yet may be one: a kit's host that
    // does not resolve now (it may later). --check-config prints them.
    std::vector<std::string> warnings;
};

// Reads and checks `file`, reads the password file (a relative password_file
// from $CREDENTIALS_DIRECTORY when set, else beside `file`) and resolves
// every kit's host (a dotted address or a host name, as the panel resolves
// it); a host that does not resolve is a warning, not a fault. A file that
// cannot be read is refused with the system's reason. Two
// kits on one host and port, or served on one address and port (0.0.0.0
// meets every address), are a fault at the second one's line.
ConfigResult LoadConfig(const std::string &file);

// What LoadConfig understood, for --check-config: every setting with its
// value, defaults included; the password only as where it came from.
std::string DescribeConfig(const BridgeConfig &config);
