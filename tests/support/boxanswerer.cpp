/*
 * A 10 ms timer looks for a visible modal message box, records it in boxes and then closes it,
 * which works while the code that opened the box is blocked because the box's own event loop still
 * runs timers.
 */
#include "boxanswerer.h"

#include "widgets/application.h"
#include "widgets/form.h"

#include <QAbstractButton>
#include <QApplication>

BoxAnswerer::BoxAnswerer()
{
    connect(&m_poll, &QTimer::timeout, this, &BoxAnswerer::answer);
    m_poll.start(10);
}

QStringList BoxAnswerer::texts() const
{
    QStringList list;
    for (const Box &box : boxes)
        list << box.text;
    return list;
}

QList<QMessageBox::Icon> BoxAnswerer::icons() const
{
    QList<QMessageBox::Icon> list;
    for (const Box &box : boxes)
        list << box.icon;
    return list;
}

void BoxAnswerer::answer()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    const TForm *mainForm = Application ? Application->MainForm() : nullptr;
    // Recorded before the click, which can close the box and let its caller go on.
    boxes.append({box->text(), box->windowTitle(), box->icon(), mainForm && mainForm->isVisible()});
    if (QAbstractButton *ok = box->button(QMessageBox::Ok))
        ok->click();
    else
        box->reject();
}
