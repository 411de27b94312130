#include "widgets/label.h"

#include "widgets/accessible.h"
#include "widgets/repaintbatch.h"

#include <QEvent>
#include <QPainter>

TLabel::TLabel(const QString &caption, QWidget *parent) : QWidget(parent), m_caption(caption)
{
    InstallAccessibleInterfaces();
    setFocusPolicy(Qt::NoFocus);
    autoSize();
}

void TLabel::SetCaption(const QString &caption)
{
    if (caption == m_caption)
        return;
    {
        const RepaintHold repaint(this);
        m_caption = caption;
        autoSize();
    }
    NotifyAccessible(this, QAccessible::NameChanged); // its accessible name holds the caption
}

void TLabel::SetColor(TColor color)
{
    m_color = color;
    m_transparent = false;
    update();
}

void TLabel::SetFontColor(TColor color)
{
    m_fontColor = color;
    update();
}

void TLabel::SetAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

void TLabel::SetMinWidth(int width)
{
    m_minWidth = width;
    autoSize();
}

QSize TLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    auto known = m_widths.constFind(m_caption);
    if (known == m_widths.constEnd()) {
        if (m_widths.size() >= 512) // bounded; a label's captions are few
            m_widths.clear();
        known = m_widths.insert(m_caption, metrics.horizontalAdvance(m_caption));
    }
    return {qMax(m_minWidth, *known), metrics.height()};
}

void TLabel::autoSize()
{
    const QSize size = sizeHint();
    if (size != this->size())
        resize(size); // the left edge stays where it is
}

void TLabel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange) {
        m_widths.clear(); // measured in the old font
        autoSize();
    }
    QWidget::changeEvent(event);
}

void TLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (!m_transparent)
        painter.fillRect(rect(), ToQColor(m_color));
    painter.setPen(ToQColor(m_fontColor));
    painter.drawText(rect(), int(m_alignment) | Qt::TextSingleLine, m_caption);
}
