#include "widgets/shape.h"

#include "widgets/accessible.h"
#include "widgets/repaintbatch.h"

#include <QPainter>

TShape::TShape(Kind kind, TColor brush, QWidget *parent)
    : QWidget(parent), m_kind(kind), m_brush(brush)
{
    InstallAccessibleInterfaces();
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TShape::SetBrushColor(TColor color)
{
    if (color == m_brush)
        return;
    {
        const RepaintHold repaint(this);
        m_brush = color;
    }
    SetColorMeaning(QString()); // what the old colour meant holds no longer
}

void TShape::SetBrushColor(TColor color, const QString &meaning)
{
    if (color != m_brush) {
        const RepaintHold repaint(this);
        m_brush = color;
    }
    SetColorMeaning(meaning);
}

void TShape::SetColorMeaning(const QString &meaning)
{
    if (meaning == m_meaning)
        return;
    m_meaning = meaning;
    NotifyAccessible(this, QAccessible::DescriptionChanged); // the description says it
}

void TShape::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(ToQColor(m_brush));
    QRect box = rect();
    if (m_kind != Kind::Rectangle) {
        const int side = qMin(width(), height());
        box = QRect((width() - side) / 2, (height() - side) / 2, side, side);
    }
    // With a one-pixel pen the outline's right and bottom edges fall on the
    // last pixel inside the box.
    const QRect outline = box.adjusted(0, 0, -1, -1);
    switch (m_kind) {
    case Kind::Rectangle:
        painter.drawRect(outline);
        break;
    case Kind::Circle:
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.drawEllipse(outline);
        break;
    case Kind::RoundSquare: {
        const qreal radius = box.width() / 8.0;
        painter.drawRoundedRect(outline, radius, radius);
        break;
    }
    }
}
