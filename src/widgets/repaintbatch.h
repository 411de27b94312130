#pragma once

// Several controls changed at once, repainted as one region.
//
// Qt keeps a region on the heap for every widget asked to repaint (two
// allocations each), so a poll tick that changes a dozen controls would make
// two dozen. While a RepaintBatch is open on a window, a control of this
// layer that changes holds its own repaint (RepaintHold) and the batch
// collects the rectangle it covers; when the batch closes it asks Qt to
// repaint the rectangle around them all, once. That is repainted at the same
// moment as before (the event loop's next pass): only what changed when one
// control did, more than that when controls far apart did. GUI thread only;
// a batch opened while another is open leaves the outer one in charge.

#include <QRect>

class QWidget;

class RepaintBatch {
public:
    explicit RepaintBatch(QWidget *window);
    ~RepaintBatch();
    RepaintBatch(const RepaintBatch &) = delete;
    RepaintBatch &operator=(const RepaintBatch &) = delete;

private:
    friend class RepaintHold;
    static RepaintBatch *s_open;
    // The open batch, when `control` is a visible control of its window.
    static RepaintBatch *holding(QWidget *control);
    void add(QWidget *control);

    QWidget *m_window;
    bool m_outermost;
    QRect m_changed; // in the window's coordinates
};

// Inside a control's setter, around the change: while it lives the control's
// repaints (its own update() and those Qt's setters ask for) are held, and at
// its end the control is repainted once, with the open batch or by itself.
class RepaintHold {
public:
    explicit RepaintHold(QWidget *control);
    ~RepaintHold();
    RepaintHold(const RepaintHold &) = delete;
    RepaintHold &operator=(const RepaintHold &) = delete;

private:
    QWidget *m_control;
    RepaintBatch *m_batch;
};
