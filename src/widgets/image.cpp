#include "widgets/image.h"

#include <QBitmap>
#include <QPainter>

void TImage::SetPicture(const QImage &picture, bool transparent)
{
    m_picture = QPixmap::fromImage(picture);
    if (transparent && !picture.isNull()) {
        const QColor background = picture.pixelColor(0, picture.height() - 1);
        m_picture.setMask(
            QBitmap::fromImage(picture.createMaskFromColor(background.rgb(), Qt::MaskInColor)));
    }
    resize(m_picture.size());
    update();
}

void TImage::paintEvent(QPaintEvent *)
{
    QPainter(this).drawPixmap(0, 0, m_picture);
}
