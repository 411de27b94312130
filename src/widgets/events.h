#pragma once

// Event slots of our widgets: a handler is bound by assigning it, and runs
// through Dispatch so that an error it throws is shown and goes no further.

#include "widgets/application.h"

#include <QObject>
#include <functional>

using TNotifyEvent = std::function<void(QObject *Sender)>;
using TKeyPressEvent = std::function<void(QObject *Sender, char &Key)>;

inline void Fire(const TNotifyEvent &event, QObject *sender)
{
    if (event)
        Dispatch([&] { event(sender); });
}
