// The application object: errors from handlers and from the entry.
//
// Mouse input goes through the window (as a real click does), so that Qt's own
// routing, implicit grab and double-click detection take part. Waits are
// bounded loosely: these are behaviour checks on a shared machine.

#include "boxanswerer.h"
#include "widgettest.h"

#include "widgets/application.h"
#include "widgets/colors.h"
#include "widgets/edit.h"
#include "widgets/form.h"
#include "widgets/imagelist.h"
#include "widgets/label.h"
#include "widgets/progressbar.h"
#include "widgets/shape.h"
#include "widgets/speedbutton.h"
#include "widgets/timer.h"
#include "widgets/toolbar.h"
#include "widgets/trackbar.h"

#include <QtTest>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionSlider>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

class RecordingForm;
RecordingForm *RecordedForm = nullptr; // a program-wide form reference, as Fmainform is

// Notes what the program-wide reference held while the form was being built.
class RecordingForm : public TForm {
public:
    // The initialiser reads RecordedForm while the object is still under construction. It can
    // equal the new form's address only if CreateForm stores the pointer before it runs this
    // constructor.
    RecordingForm() : seenWhileBuilt(RecordedForm) {}
    const RecordingForm *seenWhileBuilt;
};

} // namespace

class TestApplication : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void handlerErrorShownAndNextEventHandled();
    void runEntry_data();
    void runEntry();
    void createFormSetsTheReferenceBeforeTheFormIsBuilt();

private:
    // Lives from initTestCase to cleanupTestCase, so every test function in between works on the
    // same application object.
    std::unique_ptr<TApplication> m_application;
};

void TestApplication::initTestCase()
{
    // Has to come before the first use of Application: nothing here assigns that pointer, so it
    // must be usable once the object is built.
    m_application = std::make_unique<TApplication>();
    Application->Initialize();
}

void TestApplication::cleanupTestCase()
{
    m_application.reset();
}

// --- TApplication ---------------------------------------------------------

void TestApplication::handlerErrorShownAndNextEventHandled()
{
    // In place before the first click, so that the message box raised by the handler's error finds
    // its answerer.
    BoxAnswerer boxes;
    auto host = makeHost();
    auto *button = new TSpeedButton(QStringLiteral("Connect"), host.get());
    button->setGeometry(168, 16, 57, 22);
    QList<bool> seen;
    button->OnClick = [&](QObject *) {
        // Noted before the throw, so the failing first run leaves an entry too. The size is then 1
        // and that run throws; at the second click it is 2 and the handler returns normally.
        seen << button->Down();
        if (seen.size() == 1)
            throw std::runtime_error("click failed");
    };
    QVERIFY(showActive(host.get()));

    clickAt(button);
    QCOMPARE(boxes.texts(), QStringList{"click failed"});
    QCOMPARE(boxes.icons(), QList<QMessageBox::Icon>{QMessageBox::Critical});
    clickAt(button);
    // Two entries show that the handler ran again after its error: Down() was true in the first
    // run and false in the second.
    QCOMPARE(seen, (QList<bool>{true, false}));
    QCOMPARE(boxes.boxes.size(), 1);
}

void TestApplication::runEntry_data()
{
    QTest::addColumn<int>("thrown");
    QTest::addColumn<QStringList>("boxTexts");

    QTest::newRow("nothing thrown: no box") << int(Nothing) << QStringList{};
    QTest::newRow("std::runtime_error: its message") << int(StdError) << QStringList{"boom"};
    QTest::newRow("Exception: its message") << int(OwnException) << QStringList{"lost"};
    // A thrown int carries no message. The list with one empty text means one box without words,
    // unlike the empty list of the first row, which means no box.
    QTest::newRow("not a std::exception: an empty box") << int(NonStd) << QStringList{""};
}

void TestApplication::runEntry()
{
    QFETCH(int, thrown);
    QFETCH(QStringList, boxTexts);

    BoxAnswerer boxes;
    const int result = RunEntry([thrown] {
        switch (thrown) {
        case StdError:
            throw std::runtime_error("boom");
        case OwnException:
            throw Exception("lost");
        case NonStd:
            throw 42;
        default:
            break;
        }
    });
    // The result is 0 in every row, so an error that was shown does not change it.
    QCOMPARE(result, 0);
    QCOMPARE(boxes.texts(), boxTexts);
}

void TestApplication::createFormSetsTheReferenceBeforeTheFormIsBuilt()
{
    // A guard, because a failing QVERIFY or QCOMPARE returns from the function at once and would
    // otherwise leave the form alive for later tests.
    const auto destroy = qScopeGuard([] { Application->DestroyForms(); });
    RecordedForm = nullptr;
    Application->CreateForm(RecordedForm);
    QVERIFY(RecordedForm);
    QCOMPARE(RecordedForm->seenWhileBuilt, RecordedForm);
    QCOMPARE(Application->MainForm(), static_cast<TForm *>(RecordedForm));
}

QTEST_MAIN(TestApplication)
#include "tst_application.moc"
