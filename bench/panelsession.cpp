#include "panelsession.h"

#include <QCoreApplication>
#include <QtGlobal>

PanelSession::PanelSession()
{
    m_app.Initialize();
    m_app.CreateForm(Fmainform);
    m_app.ShowMainForm();
    QCoreApplication::processEvents(); // the first paint
}

PanelSession::~PanelSession()
{
    m_app.DestroyForms();
}

void PanelSession::connectTo(const QString &address)
{
    Fmainform->Eaddr->SetText(address);
    Fmainform->SBconnect->click();
}

void UseOffscreenPlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}
