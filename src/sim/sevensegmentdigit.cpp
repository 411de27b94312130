#include "sim/sevensegmentdigit.h"

#include <QPainter>

namespace {

constexpr double AspectRatio = 0.56; // width / height of the digit
constexpr double Margin = 0.1;       // of the height, around the digit

} // namespace

SevenSegmentDigit::SevenSegmentDigit(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SevenSegmentDigit::setCode(std::uint8_t code)
{
    if (code == m_code)
        return;
    m_code = code;
    update();
}

QRectF SevenSegmentDigit::digitBox() const
{
    const QRectF area = QRectF(rect()).adjusted(0, height() * Margin, 0, -height() * Margin);
    double h = area.height();
    double w = h * AspectRatio;
    if (w > area.width() * (1 - 2 * Margin)) {
        w = area.width() * (1 - 2 * Margin);
        h = w / AspectRatio;
    }
    return QRectF(area.center().x() - w / 2, area.center().y() - h / 2, w, h);
}

QPolygonF SevenSegmentDigit::segmentShape(int segment, const QRectF &box)
{
    const double t = box.width() * 0.18; // bar thickness
    const double gap = t * 0.15;
    const double h = t / 2;
    const double midY = box.center().y();

    auto horizontal = [&](double y) {
        const double x0 = box.left() + h + gap;
        const double x1 = box.right() - h - gap;
        return QPolygonF(
            {{x0, y}, {x0 + h, y - h}, {x1 - h, y - h}, {x1, y}, {x1 - h, y + h}, {x0 + h, y + h}});
    };
    auto vertical = [&](double x, bool upper) {
        const double y0 = upper ? box.top() + h + gap : midY + gap;
        const double y1 = upper ? midY - gap : box.bottom() - h - gap;
        return QPolygonF(
            {{x, y0}, {x + h, y0 + h}, {x + h, y1 - h}, {x, y1}, {x - h, y1 - h}, {x - h, y0 + h}});
    };
    const double left = box.left() + h;
    const double right = box.right() - h;

    switch (segment) {
    case 0:
        return horizontal(box.top() + h);
    case 1:
        return vertical(right, true);
    case 2:
        return vertical(right, false);
    case 3:
        return horizontal(box.bottom() - h);
    case 4:
        return vertical(left, false);
    case 5:
        return vertical(left, true);
    case 6:
        return horizontal(midY);
    default:
        return {};
    }
}

QColor SevenSegmentDigit::litColor()
{
    return QColor(0xFF, 0x3B, 0x1F);
}

QColor SevenSegmentDigit::darkColor()
{
    return QColor(0x38, 0x16, 0x12);
}

QColor SevenSegmentDigit::backgroundColor()
{
    return QColor(0x14, 0x10, 0x10);
}

QSize SevenSegmentDigit::sizeHint() const
{
    return {66, 104};
}

QSize SevenSegmentDigit::minimumSizeHint() const
{
    return {28, 44};
}

void SevenSegmentDigit::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), backgroundColor());
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF box = digitBox();
    for (int segment = 0; segment < 7; ++segment) {
        painter.setBrush((m_code >> segment) & 1 ? litColor() : darkColor());
        painter.drawPolygon(segmentShape(segment, box));
    }
}
