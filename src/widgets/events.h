#pragma once

// Event slots of our widgets: a handler is bound by assigning it, and runs
// through Dispatch so that an error it throws is shown and goes no further.

#include <QObject>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

// The base class of the errors the program shows with their own message.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string &message) : std::runtime_error(message) {}
};

// Where an error that escapes a handler is shown: the application object
// installs its error display; with none installed, nothing is shown.
using ErrorDisplay = void (*)(const std::exception &error);
void SetErrorDisplay(ErrorDisplay display);
void ShowHandlerError(const std::exception &error);

// Runs one event handler; what it throws is shown and goes no further.
template <class F> void Dispatch(F &&handler)
{
    try {
        handler();
    } catch (const std::exception &error) {
        ShowHandlerError(error);
    } catch (...) {
        ShowHandlerError(Exception(""));
    }
}

using TNotifyEvent = std::function<void(QObject *Sender)>;
using TKeyPressEvent = std::function<void(QObject *Sender, char &Key)>;

inline void Fire(const TNotifyEvent &event, QObject *sender)
{
    if (event)
        Dispatch([&] { event(sender); });
}
