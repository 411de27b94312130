#pragma once

// The application object: creates the main window, runs the message loop,
// shows message boxes and the errors that escape an event handler.
// Every event of our widgets reaches its handler through Dispatch, which
// catches what the handler throws and shows it, so the program goes on.

#include "widgets/events.h"
#include "widgets/text8.h"

#include <QString>

#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

class QApplication;
class QWidget;
class TForm;

inline constexpr int MB_OK = 0x00;
inline constexpr int MB_ICONERROR = 0x10;

class TApplication final {
public:
    // Creates the Qt application unless one exists (a test's), and becomes
    // the program-wide `Application`.
    TApplication();
    ~TApplication(); // destroys the forms: hidden, OnDestroy, then their controls
    TApplication(const TApplication &) = delete;
    TApplication &operator=(const TApplication &) = delete;

    void Initialize();

    // Creates a form of class T and keeps it until the application ends; the
    // first is the main form. `reference` points at the form before the form
    // is built, so that the form's own set-up, its controls' and its OnCreate
    // can already reach it through the program-wide reference.
    template <class T> void CreateForm(T *&reference)
    {
        void *memory = ::operator new(sizeof(T));
        reference = static_cast<T *>(memory);
        T *form = nullptr;
        try {
            form = new (memory) T();
        } catch (...) {
            reference = nullptr;
            ::operator delete(memory);
            throw;
        }
        adoptForm(form);
    }

    // Shows the main form and runs the message loop until Terminate. When an
    // end was asked for before, the loop ends as soon as it starts.
    void Run();
    // The first half of Run: OnShow, centring, showing and activating the
    // main form. Tests use it to drive the window without a loop of their own.
    void ShowMainForm();

    void Terminate();
    bool Terminated() const { return m_terminated; }

    int MessageBox(const char *text, const char *caption, int flags);
    void ShowException(const std::exception &error);

    TForm *MainForm() const;

    // Destroys every form now, as the end of the program does.
    void DestroyForms();

private:
    void adoptForm(TForm *form); // keeps it, then runs its OnCreate

    std::unique_ptr<QApplication> m_ownQt;
    std::vector<std::unique_ptr<TForm>> m_forms;
    bool m_terminated = false;
};

extern TApplication *Application;

// The program's entry around `body`: an error that escapes it is shown (one
// that is no std::exception with an empty text); the result is always 0.
int RunEntry(const std::function<void()> &body);
