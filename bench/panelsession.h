#pragma once

// The panel as marlo-panel builds it (application object, main window created
// and shown), for the benchmarks that drive it in-process.

#include "widgets/application.h"
#include "window/mainform.h"

#include <QString>

class PanelSession {
public:
    PanelSession(); // created and shown, disconnected
    ~PanelSession();
    PanelSession(const PanelSession &) = delete;
    PanelSession &operator=(const PanelSession &) = delete;

    TFmainform *form() const { return Fmainform; }
    // Puts `address` into the address field and clicks Connect.
    void connectTo(const QString &address);

private:
    TApplication m_app;
};

// Selects Qt's offscreen platform unless the environment names one.
void UseOffscreenPlatform();
