#include "widgets/application.h"

#include "widgets/form.h"

#include <QApplication>
#include <QMessageBox>
#include <QStyleFactory>
#include <QWidget>

TApplication *Application = nullptr;

namespace {

// The panel takes no command line: Qt sees only the program's name.
int g_argc = 1;
char g_name[] = "marlo-panel";
char *g_argv[] = {g_name, nullptr};

} // namespace

TApplication::TApplication()
{
    if (!QApplication::instance())
        m_ownQt = std::make_unique<QApplication>(g_argc, g_argv);
    Application = this;
    SetErrorDisplay([](const std::exception &error) {
        if (Application)
            Application->ShowException(error);
    });
}

TApplication::~TApplication()
{
    DestroyForms();
    if (Application == this) {
        Application = nullptr;
        SetErrorDisplay(nullptr);
    }
}

void TApplication::Initialize()
{
    // One look on every desktop, so the layout's pixels mean the same everywhere.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setApplicationName(QStringLiteral("marlo-panel"));
    QApplication::setQuitOnLastWindowClosed(true);
}

void TApplication::adoptForm(TForm *form)
{
    m_forms.emplace_back(form);
    form->DoCreate();
}

TForm *TApplication::MainForm() const
{
    return m_forms.empty() ? nullptr : m_forms.front().get();
}

void TApplication::ShowMainForm()
{
    TForm *form = MainForm();
    if (!form)
        return;
    form->DoShow(); // first, and once: restoring a minimised window does not repeat it
    form->CentreOnScreen();
    form->show();
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        form->raise(); // the offscreen platform has no stacking and says so
    form->activateWindow();
}

void TApplication::Run()
{
    ShowMainForm();
    if (m_terminated) {
        QApplication::processEvents();
        return;
    }
    QApplication::exec();
}

void TApplication::Terminate()
{
    m_terminated = true;
    QCoreApplication::quit();
}

int TApplication::MessageBox(const char *text, const char *caption, int flags)
{
    QWidget *owner = MainForm();
    QMessageBox box((flags & MB_ICONERROR) ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QString::fromUtf8(caption), QString::fromUtf8(text), QMessageBox::Ok,
                    owner && owner->isVisible() ? owner : nullptr);
    return box.exec() == QMessageBox::Ok ? 1 : box.result();
}

void TApplication::ShowException(const std::exception &error)
{
    QWidget *owner = MainForm();
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                    QString::fromUtf8(error.what()), QMessageBox::Ok,
                    owner && owner->isVisible() ? owner : nullptr);
    box.exec();
}

void TApplication::DestroyForms()
{
    while (!m_forms.empty()) {
        std::unique_ptr<TForm> form = std::move(m_forms.back());
        m_forms.pop_back();
        form->hide();
        form->DoDestroy();
        form.reset();
    }
}

int RunEntry(const std::function<void()> &body)
{
    Dispatch(body); // shown the way an event handler's error is
    return 0;
}
