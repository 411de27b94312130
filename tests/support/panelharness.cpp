/*
 * Builds the real panel and drives it with simulated input: the constructor creates, shows and
 * waits for the main form, and the helpers then act on its widgets.
 */
#include "panelharness.h"

#include <QApplication>
#include <QPushButton>
#include <QtTest>

PanelHarness::PanelHarness()
{
    m_app.Initialize();
    m_app.CreateForm(Fmainform);
    m_app.ShowMainForm();
    // Waits for activation because keyboard focus needs an active window; a timeout only warns.
    if (!QTest::qWaitForWindowActive(Fmainform))
        qWarning("the panel did not become active");
}

PanelHarness::~PanelHarness()
{
    // Runs before the members are destroyed, so m_app and boxes still exist while the forms go.
    m_app.DestroyForms();
}

void PanelHarness::clickConnect()
{
    QTest::mouseClick(Fmainform->SBconnect, Qt::LeftButton);
}

void PanelHarness::connectTo(const QString &address)
{
    Fmainform->Eaddr->setFocus(Qt::TabFocusReason);
    // Selecting and deleting first keeps the typed address from joining the old text.
    Fmainform->Eaddr->selectAll();
    QTest::keyClick(Fmainform->Eaddr, Qt::Key_Delete);
    QTest::keyClicks(Fmainform->Eaddr, address);
    clickConnect();
}

QRgb pixelAt(QWidget *widget, QPoint point)
{
    return widget->grab().toImage().pixel(point);
}

void doubleClick(QWidget *widget)
{
    const QPoint centre = widget->rect().center();
    QTest::mouseClick(widget, Qt::LeftButton, {}, centre);
    QMouseEvent second(QEvent::MouseButtonDblClick, centre, widget->mapToGlobal(centre),
                       Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &second);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, centre);
}
