#pragma once

// A top-level window with the three lifecycle events: OnCreate once all its
// controls exist, OnShow once when it is first shown, OnDestroy before any of
// its controls goes. When it becomes active and no control holds the keyboard
// focus, the first tab stop that can take it receives it.

#include "widgets/events.h"

#include <QMargins>
#include <QWidget>

// Where a window's frame goes so that the frame, client area of `clientSize`
// with `frame` around it, stands centred in `area`.
QPoint CentredFramePosition(const QRect &area, const QSize &clientSize, const QMargins &frame);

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

    // Centres the whole window, frame included, on its screen's available
    // area. The frame is known only once the window manager has framed the
    // window, so the window is centred again when its frame first shows.
    void CentreOnScreen();

protected:
    bool event(QEvent *event) override;

private:
    void centreNow();
    void focusFirstTabStopIfNone();

    bool m_shown = false;
    bool m_keepCentred = false;
    QMargins m_centredWith;
};
