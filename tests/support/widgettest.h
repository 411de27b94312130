#pragma once

// What the widget tests share: a host window with the panel's font, mouse
// input through the window, and ways to look at what a widget painted.

#include "widgets/colors.h"
#include "widgets/label.h"
#include "widgets/trackbar.h"

#include <QtTest>

#include <QAccessible>
#include <QScreen>
#include <QStyleOptionSlider>
#include <QWidget>

#include <memory>

// The parent's background: a colour none of the widgets under test paints.
inline const QColor HostColor(40, 160, 110);
inline const QColor KeyFaceColor(25, 150, 230);

// A top-level window to hold the widgets of one test. Its font is the panel
// window's: "MS Sans Serif", 11 pixels high.
inline std::unique_ptr<QWidget> makeHost()
{
    auto host = std::make_unique<QWidget>();
    QPalette palette = host->palette();
    palette.setColor(QPalette::Window, HostColor);
    host->setPalette(palette);
    host->setAutoFillBackground(true);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    host->setFont(font);
    host->resize(480, 256);
    return host;
}

inline bool showActive(QWidget *host)
{
    host->show();
    host->activateWindow();
    return QTest::qWaitForWindowActive(host);
}

inline QWindow *windowOf(QWidget *widget)
{
    return widget->window()->windowHandle();
}

inline QPoint inWindow(QWidget *widget, QPoint local)
{
    return widget->mapTo(widget->window(), local);
}

inline QPoint centreOf(QWidget *widget)
{
    return inWindow(widget, widget->rect().center());
}

// A point of the window to the right of `widget`, on none of the test's widgets.
inline QPoint awayFrom(QWidget *widget)
{
    return inWindow(widget, QPoint(widget->width() + 40, widget->height() / 2));
}

inline void clickAt(QWidget *widget)
{
    QTest::mouseClick(windowOf(widget), Qt::LeftButton, {}, centreOf(widget));
}

// The widget as painted over its parent: where it paints nothing, the
// parent's colour shows.
inline QImage drawn(QWidget *widget)
{
    return widget->parentWidget()->grab(widget->geometry()).toImage();
}

// What the window's backing store holds of the widget: a change shows here
// only once the widget has been repainted.
inline QImage onScreen(QWidget *widget)
{
    QWidget *window = widget->window();
    const QPoint at = widget->mapTo(window, QPoint(0, 0));
    return window->screen()
        ->grabWindow(window->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

inline QColor pixel(const QImage &image, int x, int y)
{
    return image.pixelColor(x, y).toRgb();
}

// The bounding box of the pixels that differ from `background`.
inline QRect inkBox(const QImage &image, const QColor &background)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (pixel(image, x, y) != background)
                box |= QRect(x, y, 1, 1);
    return box;
}

inline int countPixels(const QImage &image, const QColor &colour)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += pixel(image, x, y) == colour;
    return n;
}

// The slider's thumb as its style places it.
class ProbeTrackBar : public TTrackBar {
public:
    using TTrackBar::TTrackBar;
    QRect thumb() const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    }
};

// A reading label as the panel sets one up.
inline TLabel *readingLabel(QWidget *parent)
{
    auto *label = new TLabel(QString(), parent);
    QFont font(QStringLiteral("Arial Narrow"));
    font.setPixelSize(32);
    label->setFont(font);
    label->SetColor(clBtnHighlight);
    label->SetAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    label->SetMinWidth(90);
    label->move(24, 40);
    return label;
}

// What a screen reader is told.
inline QAccessibleInterface *accessible(QObject *object)
{
    return QAccessible::queryAccessibleInterface(object);
}

// The objects `object`'s interface names in its relations of kind `relation`.
inline QList<QObject *> related(QObject *object, QAccessible::Relation relation)
{
    QList<QObject *> objects;
    const auto relations = accessible(object)->relations(relation);
    for (const auto &[iface, kind] : relations)
        if (kind == relation)
            objects << iface->object();
    return objects;
}

enum Gesture { Click, DoubleClick, ReleaseAway };
enum FocusBy { TabKey, BacktabKey, TabReason, OtherReason, MouseClick };
enum Thrown { Nothing, StdError, OwnException, NonStd };
