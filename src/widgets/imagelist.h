#pragma once

// Images of one size, addressed by index.

#include <QPixmap>
#include <vector>

class TImageList {
public:
    TImageList(int width, int height) : m_width(width), m_height(height) {}

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int Count() const { return int(m_images.size()); }
    void Add(const QPixmap &image) { m_images.push_back(image); }
    QPixmap Image(int index) const
    {
        return index >= 0 && index < Count() ? m_images[std::size_t(index)] : QPixmap();
    }

private:
    int m_width;
    int m_height;
    std::vector<QPixmap> m_images;
};
