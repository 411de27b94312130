#pragma once

// Who changed what: the log lines of the changes the poller applies to its
// kits' outputs, each naming the kit, what it shows now and who asked for it
// (an MQTT command, a web user, a served client). A class sharing a lab
// wants every change told, but a client that floods a served port with
// alternating requests, or a script that hammers MQTT, must not fill the
// log: at most Burst lines a Window; the changes beyond them are counted and
// told in one line when the window is over, with the kits and sources that
// made them. Does no I/O and takes the time from its caller. Poll thread only.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

class ChangeLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration Window = std::chrono::seconds(1);
    static constexpr std::size_t Burst = 10;

    // A change applied to kit `kit`: `what` is what it sets ("display \"  88\",
    // level 8"), `source` who asked ("" when nobody is named). The lines due
    // now: none, its own, and before it the held-back line of a window over.
    std::vector<std::string> changed(const std::string &kit, const std::string &what,
                                     const std::string &source, Clock::time_point now);

    // The line of the changes held back, once their window is over.
    std::optional<std::string> heldBack(Clock::time_point now);

private:
    Clock::time_point m_windowStart{};
    bool m_windowOpen = false;
    std::size_t m_told = 0;                       // lines in the current window
    std::size_t m_held = 0;                       // changes not told one by one
    std::map<std::string, std::size_t> m_kits;    // ...by kit
    std::map<std::string, std::size_t> m_sources; // ...by source
    std::string m_last;                           // ...the last one's line
};
