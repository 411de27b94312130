#pragma once

// The panel as marlo-panel builds it, for tests: an application object, the
// main window created and shown, and an answerer for the modal boxes.

#include "boxanswerer.h"
#include "widgets/application.h"
#include "window/mainform.h"

class PanelHarness {
public:
    PanelHarness(); // created and shown, with the keyboard focus in place
    ~PanelHarness();

    TFmainform *form() const { return Fmainform; }
    // Types `address` into the address field and clicks Connect.
    void connectTo(const QString &address);
    void clickConnect();

    BoxAnswerer boxes;

private:
    TApplication m_app;
};

QRgb pixelAt(QWidget *widget, QPoint point); // from a grab of `widget`

// A double click as a desktop delivers it: press, release, double-click
// (the second press) and release, at the widget's centre.
void doubleClick(QWidget *widget);
