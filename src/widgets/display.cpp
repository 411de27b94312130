#include "widgets/display.h"

#include <cstdlib>
#include <string_view>

bool HasDisplay()
{
#ifdef _WIN32
    return true;
#else
    auto set = [](const char *name) {
        const char *value = std::getenv(name);
        return value && *value;
    };
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    // offscreen, vnc and the like need no display server.
    if (platform && *platform && !std::string_view(platform).starts_with("xcb") &&
        !std::string_view(platform).starts_with("wayland"))
        return true;
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
#endif
}

std::string NoDisplayMessage(const std::string &program)
{
    return program +
           ": no X11 or Wayland display to open the window on ($DISPLAY and "
           "$WAYLAND_DISPLAY are empty); run it on a virtual one with: xvfb-run -a " +
           program + "\n";
}
