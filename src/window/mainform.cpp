#include "window/mainform.h"

#include "widgets/application.h"
#include "widgets/repaintbatch.h"

#include "link/link.h"
#include "protocol/datagrams.h"
#include "protocol/segments.h"

#include "art/logo.xpm"

#include <QFontMetrics>

#include <algorithm>
#include <array>

#ifndef MARLO_DEFAULT_HOST
#define MARLO_DEFAULT_HOST "localhost"
#endif

TFmainform *Fmainform = nullptr;

QString DefaultDeviceHost()
{
    return QStringLiteral(MARLO_DEFAULT_HOST);
}

namespace {

// Fonts are given as the height of their characters in pixels (em size);
// "Arial Narrow", "Courier New" and "MS Sans Serif" are found through the
// system's font substitution (Liberation Sans Narrow, Liberation Mono and
// DejaVu Sans on Linux).
QFont pixelFont(const QString &family, int pixels)
{
    QFont font(family);
    font.setPixelSize(pixels);
    font.setStyleHint(QFont::AnyStyle, QFont::PreferMatch);
    return font;
}

// A font whose whole character cell, leading included, is `cellPixels` high.
QFont cellFont(const QString &family, int cellPixels)
{
    const int probe = 100;
    const int cell = QFontMetrics(pixelFont(family, probe)).height();
    return pixelFont(family, qMax(1, (cellPixels * probe + cell / 2) / cell));
}

// The link's one box ("Winsock init failed") and its request to end the
// program, carried out by the application object.
class ApplicationLinkUi final : public LinkUi {
public:
    int MessageBox(const char *text, const char *caption, int flags) override
    {
        return Application ? Application->MessageBox(text, caption, flags) : 0;
    }
    void Terminate() override
    {
        if (Application)
            Application->Terminate();
    }
};

ApplicationLinkUi g_linkUi;

// The light's colour in words, "light 50 %", made once for each percent: a
// tick with a steady light allocates nothing for it.
const QString &lightMeaning(unsigned percent)
{
    static const std::array<QString, 101> meanings = [] {
        std::array<QString, 101> all;
        for (std::size_t p = 0; p < all.size(); ++p)
            all[p] = QStringLiteral("light %1 %").arg(p);
        return all;
    }();
    return meanings[std::min<std::size_t>(percent, meanings.size() - 1)];
}

QPixmap keyFace(int width, int height)
{
    QPixmap face(width, height);
    face.fill(QColor(25, 150, 230));
    return face;
}

} // namespace

TFmainform::TFmainform()
{
    createControls();
    bindEvents();
}

TFmainform::~TFmainform()
{
    delete ImageList;
}

// Each control's member and its name, written once.
#define NAMED(member) &TFmainform::member, #member

namespace {

template <class W> W *named(W *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

struct ShapeRow {
    TShape *TFmainform::*shape;
    const char *name;
    TShape::Kind kind;
    TColor brush;
    bool inPanel;
    QRect geometry;
    const char *spoken;
};

// The reading labels, filled in by each reply.
struct ReadingRow {
    TLabel *TFmainform::*label;
    const char *name;
    QPoint at;
    const char *spoken;
};

// Caption labels: the window font, their parent's colour, sized to the text.
struct CaptionRow {
    TLabel *TFmainform::*label;
    const char *name;
    const char *text;
    QPoint at;
};

const ShapeRow Lights[] = {
    {NAMED(LEDtx), TShape::Kind::Circle, clMaroon, false, {240, 16, 17, 24}, "Transmit indicator"},
    {NAMED(LEDrx), TShape::Kind::Circle, clGreen, false, {264, 16, 17, 24}, "Receive indicator"},
};
const ShapeRow LightSensor = {NAMED(Photo), TShape::Kind::RoundSquare, clOlive,
                              true,         {144, 152, 25, 25},        "Light"};

const ReadingRow Readings[] = {
    {NAMED(Ltrim1), {24, 40}, "Trimmer 1"},
    {NAMED(Ltemp), {24, 144}, "Temperature"},
    {NAMED(Ltrim2), {128, 40}, "Trimmer 2"},
};

const CaptionRow Captions[] = {
    {NAMED(LLtrim1), "TRIM1", {24, 24}}, {NAMED(LLtrim2), "TRIM2", {128, 24}},
    {NAMED(LLtemp), "TEMP", {24, 128}},  {NAMED(LBT1), "BT1", {224, 128}},
    {NAMED(LBT2), "BT2", {256, 128}},    {NAMED(LBT3), "BT3", {288, 128}},
    {NAMED(LBT4), "BT4", {320, 128}},    {NAMED(LBT5), "BT5", {352, 128}},
    {NAMED(LBT6), "BT6", {384, 128}},    {NAMED(LBT0), "BT0", {192, 128}},
    {NAMED(LBT7), "BT7", {416, 128}},    {NAMED(Lbargraph), "BARGRAPH", {368, 8}},
};
// Created after the light sensor, as the layout orders them.
const CaptionRow LateCaptions[] = {
    {NAMED(Lphoto), "PHOTO", {136, 128}},
    {NAMED(Ldisplay), "DISPLAY", {240, 24}},
};

// The tool bar's buttons, ToolButton1 (key 0, at the left) to ToolButton8.
const std::pair<TToolButton * TFmainform::*, const char *> KeyButtons[] = {
    {NAMED(ToolButton1)}, {NAMED(ToolButton2)}, {NAMED(ToolButton3)}, {NAMED(ToolButton4)},
    {NAMED(ToolButton5)}, {NAMED(ToolButton6)}, {NAMED(ToolButton7)}, {NAMED(ToolButton8)},
};

// A light: in the window or in the kit's panel.
void createShape(TFmainform &form, const ShapeRow &row)
{
    auto *control = named(
        new TShape(row.kind, row.brush, row.inPanel ? static_cast<QWidget *>(form.Panel) : &form),
        row.name);
    control->setGeometry(row.geometry);
    control->setAccessibleName(QLatin1String(row.spoken));
    form.*row.shape = control;
}

void createCaption(TFmainform &form, const CaptionRow &row)
{
    auto *label = named(new TLabel(QLatin1String(row.text), form.Panel), row.name);
    label->move(row.at);
    label->setAccessibleName(QLatin1String(row.text));
    form.*row.label = label;
}

} // namespace

// Creates `member` with `expression` and names it after the member.
#define CREATE(member, expression) (member = named(expression, #member))

// The controls are made in the order of the layout, which is the order a
// screen reader walks them and the order they stack in; each group below is
// one run of that order.
void TFmainform::createControls()
{
    setUpFace();
    createConnectionRow();
    createReadings();
    createBargraph();
    createKeypad();
    createTrimmerBars();
    createDisplay();
    CREATE(Trefresh, new TTimer(this, PollIntervalMs));
    createKeyFaces();

    // Tab stops: the address, the bargraph, the display; nothing else.
    Eaddr->setFocusPolicy(Qt::StrongFocus);
    TBbargraph->setFocusPolicy(Qt::StrongFocus);
    Edisplay->setFocusPolicy(Qt::StrongFocus);
    QWidget::setTabOrder(Eaddr, TBbargraph);
    QWidget::setTabOrder(TBbargraph, Edisplay);
    QWidget::setTabOrder(Edisplay, Eaddr);

    setUpAccessibility();
}

void TFmainform::setUpFace()
{
    setObjectName(QStringLiteral("Fmainform"));
    setWindowTitle(QStringLiteral("MARLO + DORVEX demo control panel"));
    setWindowIcon(QIcon(QStringLiteral(":/marlo/icon.xpm")));
    SetFixedClientSize(480, 256);
    QPalette face = palette();
    face.setColor(QPalette::Window, ToQColor(clBtnFace));
    setPalette(face);
    setAutoFillBackground(true);
    setFont(pixelFont(QStringLiteral("MS Sans Serif"), 11));
}

// Above the kit: the Connect button, the transmit and receive lights, the
// logo and the address field.
void TFmainform::createConnectionRow()
{
    CREATE(SBconnect, new TSpeedButton(QStringLiteral("Connect"), this));
    SBconnect->setGeometry(168, 16, 57, 22);
    SBconnect->setAccessibleName(QStringLiteral("Connect"));

    for (const ShapeRow &row : Lights)
        createShape(*this, row);

    CREATE(Logo, new TImage(this));
    Logo->move(320, 4);
    Logo->SetPicture(QImage(logo_xpm), true);
    Logo->setAccessibleName(QStringLiteral("Logo"));

    CREATE(Eaddr, new TEdit(DefaultDeviceHost(), this));
    Eaddr->setGeometry(24, 16, 129, 21);
    Eaddr->setAccessibleName(QStringLiteral("Device address"));
}

// The kit's panel, and in it the readings, every caption and the light sensor.
void TFmainform::createReadings()
{
    CREATE(Panel, new TPanel(this));
    Panel->setGeometry(8, 48, 465, 201);
    Panel->setAccessibleName(QStringLiteral("Kit"));

    const QFont readingFont = pixelFont(QStringLiteral("Arial Narrow"), 32);
    for (const ReadingRow &row : Readings) {
        auto *label = named(new TLabel(QString(), Panel), row.name);
        label->setFont(readingFont);
        label->SetColor(clBtnHighlight);
        label->SetFontColor(clWindowText);
        label->SetAlignment(Qt::AlignHCenter | Qt::AlignBottom);
        label->SetMinWidth(90);
        label->move(row.at);
        label->setAccessibleName(QLatin1String(row.spoken));
        this->*row.label = label;
    }

    for (const CaptionRow &row : Captions)
        createCaption(*this, row);
    createShape(*this, LightSensor);
    for (const CaptionRow &row : LateCaptions)
        createCaption(*this, row);
}

void TFmainform::createBargraph()
{
    CREATE(TBbargraph, new TTrackBar(0, 10, 10, Panel));
    TBbargraph->setGeometry(384, 24, 45, 89);
    TBbargraph->setAccessibleName(QStringLiteral("Bargraph"));
}

void TFmainform::createKeypad()
{
    CREATE(MARLOkeypad, new TToolBar(Panel, 32, 32));
    MARLOkeypad->setGeometry(184, 145, 265, 43);
    MARLOkeypad->SetColor(clBtnFace);
    MARLOkeypad->setAccessibleName(QStringLiteral("Keys"));
    for (int k = 0; k < 8; ++k) {
        const auto &[member, name] = KeyButtons[k];
        TToolButton *button =
            named(MARLOkeypad->AddButton(QStringLiteral("BT%1").arg(k + 1), 32 * k, 2), name);
        button->SetEnabled(false); // named after its caption in setUpAccessibility
        this->*member = button;
    }
}

void TFmainform::createTrimmerBars()
{
    CREATE(ProgressBar1, new TProgressBar(Panel));
    ProgressBar1->setGeometry(24, 80, 89, 17);
    ProgressBar1->setAccessibleName(QStringLiteral("Trimmer 1 bar"));
    CREATE(ProgressBar2, new TProgressBar(Panel));
    ProgressBar2->setGeometry(128, 80, 89, 17);
    ProgressBar2->setAccessibleName(QStringLiteral("Trimmer 2 bar"));
}

void TFmainform::createDisplay()
{
    CREATE(Edisplay, new TEdit(QStringLiteral("1234"), Panel));
    Edisplay->setGeometry(240, 40, 121, 55);
    Edisplay->setFont(cellFont(QStringLiteral("Courier New"), 48));
    Edisplay->SetColor(clBlack);
    Edisplay->SetFontColor(clRed);
    Edisplay->SetReadOnly(true);
    Edisplay->setAccessibleName(QStringLiteral("Display"));
}

// The key buttons refer to the image list, made after them.
void TFmainform::createKeyFaces()
{
    ImageList = new TImageList(25, 25);
    ImageList->Add(keyFace(25, 25));
    for (int k = 0; k < 8; ++k)
        MARLOkeypad->Buttons(k)->SetImage(*ImageList, 0);
}

// What a screen reader needs beyond the controls' names: which caption labels
// which control, what the lights mean at start, how the fields work, and
// Enter in the address field for a user without a mouse.
void TFmainform::setUpAccessibility()
{
    const std::pair<TLabel *, QWidget *> captions[] = {
        {LLtrim1, Ltrim1}, {LLtrim2, Ltrim2},       {LLtemp, Ltemp},
        {Lphoto, Photo},   {Lbargraph, TBbargraph}, {Ldisplay, Edisplay}};
    for (const auto &[caption, control] : captions)
        caption->SetFocusControl(control);
    TLabel *const keyCaptions[] = {LBT0, LBT1, LBT2, LBT3, LBT4, LBT5, LBT6, LBT7};
    for (int k = 0; k < 8; ++k) {
        keyCaptions[k]->SetFocusControl(MARLOkeypad->Buttons(k));
        MARLOkeypad->Buttons(k)->setAccessibleName(keyCaptions[k]->Caption());
    }

    LEDtx->SetColorMeaning(QStringLiteral("idle"));
    LEDrx->SetColorMeaning(QStringLiteral("idle"));
    Eaddr->setAccessibleDescription(
        QStringLiteral("The kit's IPv4 address or host name; Enter connects"));
    Edisplay->setAccessibleDescription(
        QStringLiteral("Four characters for the kit's display; each typed character enters "
                       "at the right and the leftmost drops out"));
    TBbargraph->setAccessibleDescription(QStringLiteral("LEDs lit on the kit, 0 to 10"));

    // A click on Connect: Down turns over, then SBconnectClick. The field is
    // locked while connected, so Enter only ever connects.
    connect(Eaddr, &QLineEdit::returnPressed, SBconnect, &QAbstractButton::click);
}

#undef CREATE
#undef NAMED

void TFmainform::bindEvents()
{
    OnCreate = [this](QObject *s) { FormCreate(s); };
    OnDestroy = [this](QObject *s) { FormDestroy(s); };
    SBconnect->OnClick = [this](QObject *s) { SBconnectClick(s); };
    Trefresh->OnTimer = [this](QObject *s) { TrefreshTimer(s); };
    OnShow = [this](QObject *s) { FormShow(s); };
    Edisplay->OnKeyPress = [this](QObject *s, char &key) { EdisplayKeyPress(s, key); };
    Edisplay->OnClick = [this](QObject *s) { EdisplayClick(s); };
    Edisplay->OnDblClick = Edisplay->OnClick;
    Edisplay->OnEnter = Edisplay->OnClick;
    Edisplay->OnChange = [this](QObject *s) { EdisplayChange(s); };
    TBbargraph->OnChange = [this](QObject *s) { TBbargraphChange(s); };
}

void TFmainform::FormCreate(QObject *)
{
    SetLinkUi(&g_linkUi);
    StartLink();
    DeviceSocket = OpenDeviceSocket();
    DeviceAddress = Ipv4Address(INADDR_ANY, DevicePort); // 0.0.0.0 until the first Connect
}

void TFmainform::FormShow(QObject *)
{
    Photo->SetBrushColor(PhotoColor(0), lightMeaning(0));
}

void TFmainform::FormDestroy(QObject *)
{
    StopLink();
}

void TFmainform::SBconnectClick(QObject *)
{
    if (!SBconnect->Down()) {
        Trefresh->SetEnabled(false);
        Eaddr->SetEnabled(true);
        LEDtx->SetBrushColor(clMaroon, QStringLiteral("idle"));
        LEDrx->SetBrushColor(clGreen, QStringLiteral("idle"));
        return;
    }
    sockaddr_in device = DeviceAddress;
    if (!ResolveDeviceAddress(Eaddr->Text8(), device)) {
        SBconnect->SetDown(false); // up before the box shows
        Application->MessageBox("Cannot resolve host", "Network error", MB_ICONERROR | MB_OK);
        return;
    }
    DeviceAddress = device;     // the port is 2345 unless the text names another
    Trefresh->SetEnabled(true); // its Interval stays: 50 after a change made meanwhile
    Eaddr->SetEnabled(false);
}

void TFmainform::TrefreshTimer(QObject *Sender)
{
    // Every control the tick changes is repainted together, after it.
    const RepaintBatch repaint(this);
    static_cast<TTimer *>(Sender)->SetInterval(PollIntervalMs);
    const PanelRequest request =
        BuildRequest(TBbargraph->Max(), TBbargraph->Position(), Edisplay->Text8());
    LEDtx->SetBrushColor(clRed, QStringLiteral("sending"));

    const auto bytes = request.bytes();
    ReplyBuffer reply{};
    const int received = ExchangeDatagram(DeviceSocket, DeviceAddress, bytes.data(), RequestLength,
                                          reply.data(), ReplyBufferSize);
    if (received < MinReplyLength) {
        LEDrx->SetBrushColor(clGreen, QStringLiteral("no reply"));
        return;
    }
    LEDrx->SetBrushColor(clLime, QStringLiteral("reply received"));
    const PanelReadings readings = *DecodeReply(reply, received);
    Ltemp->SetCaption(From8Bit(TemperatureText(readings.temp)));
    Photo->SetBrushColor(PhotoColor(std::uint8_t(readings.photo)), lightMeaning(readings.photo));
    ProgressBar1->SetPosition(int(readings.trim1));
    Ltrim1->SetCaption(From8Bit(PercentText(readings.trim1)));
    ProgressBar2->SetPosition(int(readings.trim2));
    Ltrim2->SetCaption(From8Bit(PercentText(readings.trim2)));
    for (int k = 0; k < 8; ++k)
        MARLOkeypad->Buttons(k)->SetDown((readings.keys >> k) & 1);
}

void TFmainform::EdisplayKeyPress(QObject *Sender, char &Key)
{
    auto *field = static_cast<TEdit *>(Sender);
    const auto key = static_cast<std::uint8_t>(Key);
    if (IsEnterable(key))
        field->SetText(From8Bit(DisplayAfterKey(field->Text8(), key))); // OnChange when it differs
    field->SetSelStart(4);
}

void TFmainform::EdisplayClick(QObject *Sender)
{
    static_cast<TEdit *>(Sender)->SetSelStart(4);
}

void TFmainform::EdisplayChange(QObject *)
{
    Trefresh->SetInterval(QuickPollIntervalMs);
}

void TFmainform::TBbargraphChange(QObject *)
{
    Trefresh->SetInterval(QuickPollIntervalMs);
}
