#include "widgets/events.h"

namespace {

ErrorDisplay g_display = nullptr;

} // namespace

void SetErrorDisplay(ErrorDisplay display)
{
    g_display = display;
}

void ShowHandlerError(const std::exception &error)
{
    if (g_display)
        g_display(error);
}
