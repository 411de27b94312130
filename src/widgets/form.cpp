#include "widgets/form.h"

TForm::TForm(QWidget *parent) : QWidget(parent, Qt::Window)
{
    // A system menu with Close and a minimise button; no maximise.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
}

void TForm::DoShow()
{
    if (m_shown)
        return;
    m_shown = true;
    Fire(OnShow, this);
}

void TForm::SetFixedClientSize(int width, int height)
{
    setFixedSize(width, height);
}
