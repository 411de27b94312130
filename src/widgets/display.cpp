#include "widgets/display.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#ifndef _WIN32
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#endif

namespace {

#ifndef _WIN32
std::string_view variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

bool x11Opens()
{
    if (variable("DISPLAY").empty())
        return false;
    // xcb is what Qt's own X11 platform connects with: the same address
    // parsing and the same authorisation.
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const bool opened = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return opened;
}

// The compositor's socket: $WAYLAND_DISPLAY as a path, or a name in
// $XDG_RUNTIME_DIR, the way the Wayland client library finds it.
bool waylandOpens()
{
    const std::string_view name = variable("WAYLAND_DISPLAY");
    if (name.empty())
        return false;
    std::string path(name);
    if (!name.starts_with('/')) {
        const std::string_view runtime = variable("XDG_RUNTIME_DIR");
        if (runtime.empty())
            return false;
        path = std::string(runtime) + '/' + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const bool opened =
        connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(s);
    return opened;
}

// "$DISPLAY is empty", "$DISPLAY :99 cannot be opened".
std::string stateOf(const char *name)
{
    const std::string_view value = variable(name);
    return value.empty() ? std::string("$") + name + " is empty"
                         : std::string("$") + name + ' ' + std::string(value) + " cannot be opened";
}
#endif

} // namespace

bool HasDisplay()
{
#ifdef _WIN32
    return true;
#else
    // The platforms Qt is asked for, in order ("wayland;xcb" falls back);
    // none asked for: it takes whichever of the two it finds.
    const std::string_view platforms = variable("QT_QPA_PLATFORM");
    if (platforms.empty())
        return x11Opens() || waylandOpens();
    for (std::size_t at = 0; at <= platforms.size();) {
        const std::size_t end = std::min(platforms.find(';', at), platforms.size());
        const std::string_view entry = platforms.substr(at, end - at);
        const std::string_view platform = entry.substr(0, entry.find(':')); // "xcb:options"
        if (platform == "xcb") {
            if (x11Opens())
                return true;
        } else if (platform.starts_with("wayland")) {
            if (waylandOpens())
                return true;
        } else if (!platform.empty()) {
            return true; // offscreen, vnc and the like need no display server
        }
        at = end + 1;
    }
    return false;
#endif
}

std::string NoDisplayMessage(const std::string &program)
{
#ifdef _WIN32
    const std::string state = "$DISPLAY and $WAYLAND_DISPLAY are empty";
#else
    const std::string state = variable("DISPLAY").empty() && variable("WAYLAND_DISPLAY").empty()
                                  ? "$DISPLAY and $WAYLAND_DISPLAY are empty"
                                  : stateOf("DISPLAY") + ", " + stateOf("WAYLAND_DISPLAY");
#endif
    return program + ": no X11 or Wayland display to open the window on (" + state +
           "); run it on a virtual one with: xvfb-run -a " + program + "\n";
}
