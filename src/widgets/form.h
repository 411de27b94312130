#pragma once

// A top-level window with the three lifecycle events: OnCreate once all its
// controls exist, OnShow once when it is first shown, OnDestroy before any of
// its controls goes.

#include "widgets/events.h"

#include <QWidget>

class TForm : public QWidget {
    Q_OBJECT

public:
    explicit TForm(QWidget *parent = nullptr);

    TNotifyEvent OnCreate;
    TNotifyEvent OnShow;
    TNotifyEvent OnDestroy;

    void DoCreate() { Fire(OnCreate, this); }
    void DoShow();
    void DoDestroy() { Fire(OnDestroy, this); }

    // The size of the client area, fixed: the user cannot resize the window.
    void SetFixedClientSize(int width, int height);

private:
    bool m_shown = false;
};
