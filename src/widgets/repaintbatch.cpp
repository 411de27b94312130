#include "widgets/repaintbatch.h"

#include <QWidget>

RepaintBatch *RepaintBatch::s_open = nullptr;

RepaintBatch::RepaintBatch(QWidget *window) : m_window(window), m_outermost(s_open == nullptr)
{
    if (m_outermost)
        s_open = this;
}

RepaintBatch::~RepaintBatch()
{
    if (!m_outermost)
        return;
    s_open = nullptr;
    if (!m_changed.isEmpty())
        m_window->update(m_changed);
}

RepaintBatch *RepaintBatch::holding(QWidget *control)
{
    if (!s_open || !control->isVisible() || !control->updatesEnabled() ||
        !s_open->m_window->isAncestorOf(control))
        return nullptr;
    return s_open;
}

void RepaintBatch::add(QWidget *control)
{
    m_changed |= QRect(control->mapTo(m_window, QPoint(0, 0)), control->size());
}

RepaintHold::RepaintHold(QWidget *control)
    : m_control(control), m_batch(RepaintBatch::holding(control))
{
    // Held by the attribute alone: setUpdatesEnabled(true) would ask for a
    // repaint of its own at the end.
    if (m_batch)
        m_control->setAttribute(Qt::WA_UpdatesDisabled, true);
    else
        m_control->setUpdatesEnabled(false);
}

RepaintHold::~RepaintHold()
{
    if (m_batch) {
        m_control->setAttribute(Qt::WA_UpdatesDisabled, false);
        m_batch->add(m_control);
    } else {
        m_control->setUpdatesEnabled(true); // repaints it
    }
}
