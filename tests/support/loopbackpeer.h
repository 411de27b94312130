#pragma once

// A stand-in device (or a stranger) for tests: one UdpSocket bound to a
// loopback address of the test's own, with bounded waits everywhere. Free of
// Qt and of POSIX-only calls, so the link's tests use it on Windows too (the
// socket library must be started first there: StartLink does that).
//
// Loopback addresses are handed out per test program so that ctest can run
// programs in parallel without two tests sharing an address. (An address a
// test only parses or prints, never binds, may be any.)
//   127.0.1.x   tst_link                 127.0.2.x   tst_mainform
//   127.0.3.x   tst_poll                 127.0.4.x   tst_simheadless
//   127.0.5.x   tst_hostile              127.0.6.x   benchmarks (scripts/bench)
//   127.0.7.x   tst_marloctl             127.0.8.x   tst_marloctlcheck
//   127.0.9.x   accessibility            127.0.10.x  tst_simwindow
//   127.0.11.x  tst_endtoend             127.0.12.x  tst_simcore
//   127.0.61.x  dissector                127.0.90.x  scripts/test-package
//   127.0.20.x  orca, tst_editaccessible 127.0.21.x  tst_marloctlstandins
//   127.0.22.x  dissector (other port)   127.0.23.x  tst_simheadless, tst_link
//   127.1.x.x   tst_simkits              127.0.24.x, 127.2.x.x  bridge
//   127.0.25.x, 127.3.x.x  tst_metrics, prometheus
//   127.0.27.x  tst_simreplay            127.0.28.x, 127.4.x.x  scripts/bench --lab
//   127.0.29.x  the kit's flood test     127.5.x.x   the kits' benchmark
//   127.0.36.x, 127.9.x.x  the lab page (tests/web)
//   127.0.30.x  tst_epollset
//   127.0.31.x  tst_simkits' summary lines, tst_simwindow's replay
//   127.0.32.x  tst_bridgecore, the bridge's wiring checks (TLS, README run)
//   127.0.34.x, 127.7.x.x  bridge_discovery, nodered_flow
//   127.0.33.x, 127.6.x.x  served kits (tests/bridge/test_served.py)
//   127.0.35.x, 127.8.x.x  bridge lifecycle (tests/bridge/test_lifecycle.py)
//   127.10.x.x  bench_bridgepoll, bench_scrape (the bridge at its limit)
//   127.11.x.x  soak_bridge, scripts/soak --bridge
//   127.12.x.x  bench_served (scripts/bench --served)
//   127.0.39.x, 127.0.0.1 at free ports  bridge_unitresolve (localhost is 127.0.0.1)
//   127.13.x.x  bench_labpage (the lab page with a thousand kits, scripts/bench --page)

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/udpsocket.h"

class LoopbackPeer {
public:
    // Binds `address` (dotted, must be in 127.0.0.0/8) and `port` (0: any).
    LoopbackPeer(const std::string &address, std::uint16_t port);
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    bool isOpen() const { return m_socket.isOpen(); }
    std::uint16_t port() const; // host byte order
    // Where others reach the peer: the address asked for, with the port bound.
    // (Wine binds any loopback address but 127.0.0.1 to 0.0.0.0 underneath and
    // may say so, while what is sent to the address asked for still arrives.)
    sockaddr_in address() const;

    struct Datagram {
        std::vector<std::uint8_t> bytes;
        sockaddr_in from{};
    };
    // The next datagram, waiting at most `waitMs`.
    std::optional<Datagram> receive(int waitMs);
    // Drops everything queued; returns how many datagrams that was.
    int drain();

    bool sendTo(const sockaddr_in &to, const std::vector<std::uint8_t> &bytes);

    static sockaddr_in loopback(const std::string &address, std::uint16_t port);

private:
    UdpSocket m_socket;
    sockaddr_in m_asked{};
};

std::string hex(const std::vector<std::uint8_t> &bytes);
