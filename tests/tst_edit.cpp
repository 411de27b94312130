// The one-line text field: focus, text from code, read-only, key presses, clicks.
//
// Mouse input goes through the window (as a real click does), so that Qt's own
// routing, implicit grab and double-click detection take part. Waits are
// bounded loosely: these are behaviour checks on a shared machine.

#include "boxanswerer.h"
#include "widgettest.h"

#include "widgets/application.h"
#include "widgets/colors.h"
#include "widgets/edit.h"
#include "widgets/imagelist.h"
#include "widgets/label.h"
#include "widgets/progressbar.h"
#include "widgets/shape.h"
#include "widgets/speedbutton.h"
#include "widgets/timer.h"
#include "widgets/toolbar.h"
#include "widgets/trackbar.h"

#include <QtTest>

#include <QMenu>
#include <QMimeData>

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

class TestEdit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void editFocusSelectsBeforeOnEnter_data();
    void editFocusSelectsBeforeOnEnter();
    void editSetText_data();
    void editSetText();
    void editReadOnly_data();
    void editReadOnly();
    void editReadOnlyRefusesEveryRoute_data();
    void editReadOnlyRefusesEveryRoute();
    void editReactivationKeepsSelectionAndCaret();
    void editDisablingTheFocusedFieldLeavesNoControlFocused();
    void editKeyZeroKeepsCharacterOut_data();
    void editKeyZeroKeepsCharacterOut();
    void editClick_data();
    void editClick();
    void editDoubleClickAfterOwnHandling();

private:
    std::unique_ptr<TApplication> m_application;
};

void TestEdit::initTestCase()
{
    m_application = std::make_unique<TApplication>();
    Application->Initialize();
}

void TestEdit::cleanupTestCase()
{
    m_application.reset();
}

// --- TEdit ----------------------------------------------------------------

void TestEdit::editFocusSelectsBeforeOnEnter_data()
{
    QTest::addColumn<int>("by");
    QTest::addColumn<QString>("selectedInOnEnter");

    QTest::newRow("Tab selects all, then OnEnter") << int(TabKey) << QStringLiteral("1234");
    QTest::newRow("Backtab selects all, then OnEnter") << int(BacktabKey) << QStringLiteral("1234");
    QTest::newRow("setFocus by Tab reason") << int(TabReason) << QStringLiteral("1234");
    QTest::newRow("setFocus by other reason") << int(OtherReason) << QStringLiteral("1234");
    QTest::newRow("mouse click: OnEnter without selection") << int(MouseClick) << QString();
}

void TestEdit::editFocusSelectsBeforeOnEnter()
{
    QFETCH(int, by);
    QFETCH(QString, selectedInOnEnter);

    auto host = makeHost();
    auto *before = new QLineEdit(host.get());
    before->setGeometry(24, 16, 129, 21);
    auto *edit = new TEdit(QStringLiteral("1234"), host.get());
    edit->setGeometry(24, 60, 129, 21);
    auto *after = new QLineEdit(host.get());
    after->setGeometry(24, 104, 129, 21);
    QStringList seen;
    edit->OnEnter = [&](QObject *sender) {
        QVERIFY(sender == edit);
        seen << edit->selectedText();
    };
    QVERIFY(showActive(host.get()));
    (by == BacktabKey ? after : before)->setFocus(Qt::OtherFocusReason);

    switch (by) {
    case TabKey:
        QTest::keyClick(before, Qt::Key_Tab);
        break;
    case BacktabKey:
        QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
        break;
    case TabReason:
        edit->setFocus(Qt::TabFocusReason);
        break;
    case OtherReason:
        edit->setFocus(Qt::OtherFocusReason);
        break;
    case MouseClick:
        clickAt(edit);
        break;
    }

    QVERIFY(edit->hasFocus());
    QCOMPARE(seen, QStringList{selectedInOnEnter});
}

void TestEdit::editSetText_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("assigned");
    QTest::addColumn<QStringList>("textsSeenByOnChange");

    QTest::newRow("different text: OnChange within SetText")
        << QStringLiteral("1234") << QStringLiteral("2345") << QStringList{"2345"};
    QTest::newRow("text differing in case only is different")
        << QStringLiteral("ABCD") << QStringLiteral("abcD") << QStringList{"abcD"};
    QTest::newRow("same text: nothing happens")
        << QStringLiteral("1234") << QStringLiteral("1234") << QStringList{};
}

void TestEdit::editSetText()
{
    QFETCH(QString, initial);
    QFETCH(QString, assigned);
    QFETCH(QStringList, textsSeenByOnChange);

    auto host = makeHost();
    auto *edit = new TEdit(initial, host.get());
    edit->setGeometry(24, 60, 129, 21);
    QVERIFY(showActive(host.get()));
    edit->setFocus();
    edit->SetSelStart(1);
    QStringList seen;
    edit->OnChange = [&](QObject *) { seen << edit->Text(); };

    edit->SetText(assigned);
    QCOMPARE(seen, textsSeenByOnChange); // before any event is processed
    QCOMPARE(edit->Text(), assigned);
    if (seen.isEmpty())
        QCOMPARE(edit->cursorPosition(), 1); // the caret stays where it was
    QCoreApplication::processEvents();
    QCOMPARE(seen, textsSeenByOnChange);
}

void TestEdit::editReadOnly_data()
{
    QTest::addColumn<int>("key"); // 0: an input method commits `text`
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text"); // as the X11 platform delivers it
    QTest::addColumn<QString>("keysSeen");

    const int none = Qt::NoModifier;
    const int ctrl = Qt::ControlModifier;
    const int shift = Qt::ShiftModifier;
    const QString nothing;
    const auto str = [](const char *utf8) { return QString::fromUtf8(utf8); };
    QTest::newRow("letter") << int(Qt::Key_A) << none << str("a") << str("a");
    QTest::newRow("digit") << int(Qt::Key_7) << none << str("7") << str("7");
    QTest::newRow("space") << int(Qt::Key_Space) << none << str(" ") << str(" ");
    QTest::newRow("minus") << int(Qt::Key_Minus) << none << str("-") << str("-");
    QTest::newRow("Backspace: character 8")
        << int(Qt::Key_Backspace) << none << str("\b") << str("\b");
    QTest::newRow("Delete: no character") << int(Qt::Key_Delete) << none << str("\x7f") << nothing;
    QTest::newRow("Shift+Delete cuts nothing")
        << int(Qt::Key_Delete) << shift << str("\x7f") << nothing;
    QTest::newRow("Ctrl+X cuts nothing") << int(Qt::Key_X) << ctrl << str("\x18") << str("\x18");
    QTest::newRow("Ctrl+V pastes nothing") << int(Qt::Key_V) << ctrl << str("\x16") << str("\x16");
    QTest::newRow("Shift+Insert pastes nothing")
        << int(Qt::Key_Insert) << shift << nothing << nothing;
    QTest::newRow("Ctrl+Z undoes nothing") << int(Qt::Key_Z) << ctrl << str("\x1a") << str("\x1a");
    QTest::newRow("Ctrl+K deletes nothing") << int(Qt::Key_K) << ctrl << str("\x0b") << str("\x0b");
    QTest::newRow("input method commit") << 0 << none << str("\u00e9") << str("\u00e9");
    QTest::newRow("Left: no character") << int(Qt::Key_Left) << none << nothing << nothing;
    QTest::newRow("Right: no character") << int(Qt::Key_Right) << none << nothing << nothing;
    QTest::newRow("Up: no character") << int(Qt::Key_Up) << none << nothing << nothing;
    QTest::newRow("Down: no character") << int(Qt::Key_Down) << none << nothing << nothing;
    QTest::newRow("Home: no character") << int(Qt::Key_Home) << none << nothing << nothing;
    QTest::newRow("End: no character") << int(Qt::Key_End) << none << nothing << nothing;
}

// A read-only field keeps its text whatever the user does, while OnKeyPress
// sees every typed character.
void TestEdit::editReadOnly()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(QString, keysSeen);

    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("1234"), host.get());
    field->setGeometry(240, 40, 121, 55);
    QVERIFY(showActive(host.get()));
    field->setFocus();
    field->SetSelStart(4);
    QTest::keyClick(field, Qt::Key_9); // an edit to undo
    QCOMPARE(field->Text(), QStringLiteral("12349"));
    field->SetReadOnly(true);
    QApplication::clipboard()->setText(QStringLiteral("zz"));
    field->selectAll(); // whatever is selected, nothing is edited
    QString seen;
    field->OnKeyPress = [&](QObject *sender, char &k) {
        QVERIFY(sender == field);
        seen += QChar::fromLatin1(k);
    };

    if (key == 0) {
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QApplication::sendEvent(field, &commit);
    } else {
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key(key), text,
                            Qt::KeyboardModifiers(modifiers));
    }

    QCOMPARE(seen, keysSeen);
    QCOMPARE(field->Text(), QStringLiteral("12349"));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("zz"));
}

enum Route {
    MiddleClickPaste,
    CtrlV,
    ShiftInsert,
    CtrlX,
    CtrlZ,
    CtrlY,
    DeleteKey,
    BackspaceKey,
    Drop,
    InputMethodCommit,
    ContextMenuActions,
    PasteSlot,
    InsertSlot,
    CutSlot,
    DelSlot,
    BackspaceSlot,
    UndoSlot,
    RedoSlot,
};

void TestEdit::editReadOnlyRefusesEveryRoute_data()
{
    QTest::addColumn<int>("route");
    QTest::newRow("middle click pastes the X11 selection") << int(MiddleClickPaste);
    QTest::newRow("Ctrl+V") << int(CtrlV);
    QTest::newRow("Shift+Insert") << int(ShiftInsert);
    QTest::newRow("Ctrl+X") << int(CtrlX);
    QTest::newRow("Ctrl+Z") << int(CtrlZ);
    QTest::newRow("Ctrl+Y") << int(CtrlY);
    QTest::newRow("Delete") << int(DeleteKey);
    QTest::newRow("Backspace") << int(BackspaceKey);
    QTest::newRow("drag and drop of text") << int(Drop);
    QTest::newRow("input method commit") << int(InputMethodCommit);
    QTest::newRow("every action of the context menu") << int(ContextMenuActions);
    QTest::newRow("paste()") << int(PasteSlot);
    QTest::newRow("insert()") << int(InsertSlot);
    QTest::newRow("cut()") << int(CutSlot);
    QTest::newRow("del()") << int(DelSlot);
    QTest::newRow("backspace()") << int(BackspaceSlot);
    QTest::newRow("undo()") << int(UndoSlot);
    QTest::newRow("redo()") << int(RedoSlot);
}

// Whatever way an edit comes, a read-only field ends with the text it had and
// raises no OnChange; only SetText changes it. The field has an undo and a
// redo step in its history, text on the clipboard and in the X11 selection,
// and all of it selected, so that every route has something it could do.
void TestEdit::editReadOnlyRefusesEveryRoute()
{
    QFETCH(int, route);

    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("1234"), host.get());
    field->setGeometry(240, 40, 121, 55);
    QVERIFY(showActive(host.get()));
    field->setFocus();
    field->SetSelStart(4);
    QTest::keyClick(field, Qt::Key_8);
    QTest::keyClick(field, Qt::Key_Home); // caret moves end the undo step
    QTest::keyClick(field, Qt::Key_End);
    QTest::keyClick(field, Qt::Key_9);
    field->undo(); // "12348", with "12349" to redo
    QCOMPARE(field->Text(), QStringLiteral("12348"));
    field->SetReadOnly(true);
    int changes = 0;
    field->OnChange = [&](QObject *) { ++changes; };
    QClipboard *clipboard = QApplication::clipboard();
    clipboard->setText(QStringLiteral("AB"));
    if (route == MiddleClickPaste) {
        if (!clipboard->supportsSelection())
            QSKIP("this platform has no X11 selection (the test runs on xcb under Xvfb)");
        clipboard->setText(QStringLiteral("AB"), QClipboard::Selection);
    }
    field->selectAll();

    const auto key = [&](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QTest::keyClick(field, k, m);
    };
    switch (route) {
    case MiddleClickPaste:
        field->deselect();
        QTest::mouseClick(windowOf(field), Qt::MiddleButton, {}, centreOf(field));
        break;
    case CtrlV:
        key(Qt::Key_V, Qt::ControlModifier);
        break;
    case ShiftInsert:
        key(Qt::Key_Insert, Qt::ShiftModifier);
        break;
    case CtrlX:
        key(Qt::Key_X, Qt::ControlModifier);
        break;
    case CtrlZ:
        key(Qt::Key_Z, Qt::ControlModifier);
        break;
    case CtrlY:
        key(Qt::Key_Y, Qt::ControlModifier);
        break;
    case DeleteKey:
        key(Qt::Key_Delete);
        break;
    case BackspaceKey:
        key(Qt::Key_Backspace);
        break;
    case Drop: {
        auto *data = new QMimeData;
        data->setText(QStringLiteral("AB"));
        const QPointF at = field->rect().center();
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &enter);
        QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(field, &drop);
        delete data;
        break;
    }
    case InputMethodCommit: {
        QInputMethodEvent commit;
        commit.setCommitString(QStringLiteral("AB"));
        QApplication::sendEvent(field, &commit);
        break;
    }
    case ContextMenuActions: {
        // The menu the field offers, each of its actions triggered in turn.
        QTimer::singleShot(0, field, [field] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            const QList<QAction *> actions = menu->actions();
            menu->close();
            for (QAction *action : actions)
                if (action->isEnabled())
                    action->trigger();
        });
        QContextMenuEvent request(QContextMenuEvent::Keyboard, field->rect().center(),
                                  field->mapToGlobal(field->rect().center()));
        QApplication::sendEvent(field, &request);
        break;
    }
    case PasteSlot:
        field->paste();
        break;
    case InsertSlot:
        field->insert(QStringLiteral("AB"));
        break;
    case CutSlot:
        field->cut();
        break;
    case DelSlot:
        field->del();
        break;
    case BackspaceSlot:
        field->backspace();
        break;
    case UndoSlot:
        field->undo();
        break;
    case RedoSlot:
        field->redo();
        break;
    }
    QApplication::processEvents();

    QCOMPARE(field->Text(), QStringLiteral("12348"));
    QCOMPARE(changes, 0);
    // Code still changes the text, with one OnChange.
    field->SetText(QStringLiteral("5678"));
    QCOMPARE(field->Text(), QStringLiteral("5678"));
    QCOMPARE(changes, 1);
}

// The window going inactive and active again (a message box, another
// program) is no new focus for the field that held it: no OnEnter, and the
// selection and caret stay where the user left them.
void TestEdit::editReactivationKeepsSelectionAndCaret()
{
    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("localhost"), host.get());
    field->setGeometry(24, 16, 129, 21);
    int enters = 0;
    field->OnEnter = [&](QObject *) { ++enters; };
    QVERIFY(showActive(host.get()));
    field->setFocus(Qt::TabFocusReason);
    QCOMPARE(enters, 1);
    field->setCursorPosition(3);
    QVERIFY(!field->hasSelectedText());

    auto other = makeHost();
    QVERIFY(showActive(other.get()));
    QTRY_VERIFY(!host->isActiveWindow());
    QVERIFY(showActive(host.get()));
    QTRY_VERIFY(field->hasFocus());

    QCOMPARE(enters, 1);
    QVERIFY(!field->hasSelectedText());
    QCOMPARE(field->cursorPosition(), 3);
}

// Disabling the field that holds the focus hands it to no other control: the
// window keeps it, keys reach no control, and Tab goes on from there.
void TestEdit::editDisablingTheFocusedFieldLeavesNoControlFocused()
{
    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("localhost"), host.get());
    field->setGeometry(24, 16, 129, 21);
    auto *next = new TTrackBar(0, 10, 10, host.get());
    next->setGeometry(384, 24, 45, 89);
    int moves = 0;
    next->OnChange = [&](QObject *) { ++moves; };
    QVERIFY(showActive(host.get()));
    field->setFocus(Qt::TabFocusReason);

    field->SetEnabled(false);

    QVERIFY(!field->hasFocus());
    QVERIFY(!next->hasFocus());
    QVERIFY(host->isActiveWindow());
    QTest::keyClick(host.get(), Qt::Key_Up);
    QCOMPARE(moves, 0);
    QCOMPARE(next->Position(), 10);
    QTest::keyClick(host.get(), Qt::Key_Tab);
    QVERIFY(next->hasFocus());

    // Enabled again, it is a tab stop as before.
    field->SetEnabled(true);
    QTest::keyClick(next, Qt::Key_Backtab, Qt::ShiftModifier);
    QVERIFY(field->hasFocus());
}

void TestEdit::editKeyZeroKeepsCharacterOut_data()
{
    QTest::addColumn<bool>("swallow");
    QTest::addColumn<QString>("text");
    QTest::newRow("key left alone goes on to the field") << false << QStringLiteral("1234x");
    QTest::newRow("key set to 0 never reaches the field") << true << QStringLiteral("1234");
}

void TestEdit::editKeyZeroKeepsCharacterOut()
{
    QFETCH(bool, swallow);
    QFETCH(QString, text);

    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("1234"), host.get());
    field->setGeometry(24, 16, 129, 21);
    QVERIFY(showActive(host.get()));
    field->setFocus();
    field->SetSelStart(4);
    field->OnKeyPress = [&](QObject *, char &key) {
        if (swallow)
            key = 0;
    };

    QTest::keyClick(field, Qt::Key_X);
    QCOMPARE(field->Text(), text);
}

void TestEdit::editClick_data()
{
    QTest::addColumn<bool>("releaseOver");
    QTest::addColumn<int>("clicks");
    QTest::newRow("release over the field: OnClick") << true << 1;
    QTest::newRow("release away from the field: nothing") << false << 0;
}

void TestEdit::editClick()
{
    QFETCH(bool, releaseOver);
    QFETCH(int, clicks);

    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("1234"), host.get());
    field->setGeometry(240, 40, 121, 55);
    field->SetReadOnly(true);
    int seen = 0;
    field->OnClick = [&](QObject *sender) {
        QVERIFY(sender == field);
        ++seen;
    };
    QVERIFY(showActive(host.get()));

    QTest::mousePress(windowOf(field), Qt::LeftButton, {}, centreOf(field));
    QCOMPARE(seen, 0);
    QTest::mouseRelease(windowOf(field), Qt::LeftButton, {},
                        releaseOver ? centreOf(field) : awayFrom(field));
    QCOMPARE(seen, clicks);
}

void TestEdit::editDoubleClickAfterOwnHandling()
{
    auto host = makeHost();
    auto *field = new TEdit(QStringLiteral("abcd"), host.get());
    field->setGeometry(24, 16, 129, 21);
    QStringList selectedInOnDblClick;
    field->OnDblClick = [&](QObject *sender) {
        QVERIFY(sender == field);
        selectedInOnDblClick << field->selectedText();
    };
    QVERIFY(showActive(host.get()));

    // On the text, so the field's own handling selects the word.
    const int x = field->fontMetrics().horizontalAdvance(QStringLiteral("ab")) + 4;
    QTest::mouseDClick(windowOf(field), Qt::LeftButton, {},
                       inWindow(field, QPoint(x, field->height() / 2)));
    QCOMPARE(selectedInOnDblClick, QStringList{"abcd"});
}

QTEST_MAIN(TestEdit)
#include "tst_edit.moc"
