#include "widgets/panel.h"

#include "widgets/colors.h"

#include <QPainter>

namespace {

// Top-left in one colour, bottom-right in the other.
void bevel(QPainter &painter, const QRect &r, const QColor &topLeft, const QColor &bottomRight)
{
    painter.setPen(topLeft);
    painter.drawLine(r.topLeft(), r.topRight());
    painter.drawLine(r.topLeft(), r.bottomLeft());
    painter.setPen(bottomRight);
    painter.drawLine(r.bottomLeft(), r.bottomRight());
    painter.drawLine(r.topRight(), r.bottomRight());
}

} // namespace

void TPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), ToQColor(clBtnFace));
    const QColor light = ToQColor(clBtnHighlight);
    const QColor shadow = ToQColor(clBtnShadow);
    bevel(painter, rect(), shadow, light);                        // outer, lowered
    bevel(painter, rect().adjusted(1, 1, -1, -1), light, shadow); // inner, raised
}
