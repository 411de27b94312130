#include "sim/kitwindow.h"

#include "sim/bargraphleds.h"
#include "sim/inputanimation.h"
#include "sim/kitserver.h"
#include "sim/requestdecoding.h"
#include "sim/sevensegmentdigit.h"
#include "sim/simoptions.h"
#include "sim/virtualkit.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <cmath>

namespace {

constexpr int AnimationStepMs = 100;

QString replyDescription(const Faults &f)
{
    QStringList parts{QStringLiteral("%1-byte replies").arg(f.replyLength)};
    if (f.delayMs > 0)
        parts << QStringLiteral("%1 ms late").arg(f.delayMs);
    if (f.jitterMs > 0)
        parts << QStringLiteral("up to %1 ms jitter").arg(f.jitterMs);
    if (f.dropPercent > 0)
        parts << QStringLiteral("%1% dropped").arg(f.dropPercent);
    if (f.from)
        parts << QStringLiteral("from %1").arg(QString::fromStdString(AddressText(*f.from)));
    if (f.replyPort)
        parts << QStringLiteral("from port %1").arg(*f.replyPort);
    return parts.join(QStringLiteral(", "));
}

} // namespace

KitWindow::KitWindow(VirtualKit &kit, KitServer &server, bool animate, QWidget *parent)
    : QWidget(parent), m_kit(kit), m_server(server)
{
    setWindowTitle(QStringLiteral("MARLO virtual kit"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(setupOutputs(), 1);
    layout->addWidget(setupInputs());
    setupStatus(layout);

    m_lateReplies.setSingleShot(true);
    m_lateReplies.setTimerType(Qt::PreciseTimer);
    connect(&m_lateReplies, &QTimer::timeout, this, &KitWindow::onLateRepliesDue);
    m_animation.setInterval(AnimationStepMs);
    connect(&m_animation, &QTimer::timeout, this, &KitWindow::animate);
    m_notifier = new QSocketNotifier(m_server.socket(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &KitWindow::onReadable);

    takeInputs();
    m_animate->setChecked(animate);
}

// What the panel drives: the four digits and the bargraph on a dark face.
QGroupBox *KitWindow::setupOutputs()
{
    auto *outputs = new QGroupBox(QStringLiteral("Display and bargraph (set by the panel)"));
    auto *face = new QFrame;
    face->setAutoFillBackground(true);
    QPalette dark = face->palette();
    dark.setColor(QPalette::Window, SevenSegmentDigit::backgroundColor());
    dark.setColor(QPalette::WindowText, QColor(0xC8, 0xC8, 0xC8));
    face->setPalette(dark);
    auto *digits = new QHBoxLayout;
    digits->setSpacing(2);
    digits->addStretch(1);
    for (std::size_t i = 0; i < m_digits.size(); ++i) {
        m_digits[i] = new SevenSegmentDigit;
        m_digits[i]->setObjectName(QStringLiteral("digit%1").arg(i));
        digits->addWidget(m_digits[i]);
    }
    digits->addStretch(1);
    m_bargraph = new BargraphLeds;
    m_bargraph->setObjectName(QStringLiteral("bargraph"));
    m_level = new QLabel(QStringLiteral("Level 0"));
    m_level->setObjectName(QStringLiteral("level"));
    m_level->setMinimumWidth(m_level->fontMetrics().horizontalAdvance(QStringLiteral("Level 255")));
    auto *bar = new QHBoxLayout;
    bar->addWidget(m_bargraph, 1);
    bar->addWidget(m_level);
    auto *faceLayout = new QVBoxLayout(face);
    faceLayout->setContentsMargins(12, 10, 12, 10);
    faceLayout->addLayout(digits, 1);
    faceLayout->addLayout(bar);
    auto *outputsLayout = new QVBoxLayout(outputs);
    outputsLayout->addWidget(face);
    return outputs;
}

// What the kit measures: a slider and a spin box per reading, the keys and
// the animation switch.
QGroupBox *KitWindow::setupInputs()
{
    const KitInputs &in = m_kit.inputs();
    auto *inputs = new QGroupBox(QStringLiteral("Inputs (sent to the panel)"));
    auto *grid = new QGridLayout(inputs);
    grid->setColumnStretch(1, 1);
    m_tempSlider = new QSlider(Qt::Horizontal);
    m_tempSlider->setObjectName(QStringLiteral("temperatureSlider"));
    m_tempSlider->setRange(MinHalfDegrees, MaxHalfDegrees);
    m_tempSlider->setValue(in.tempHalfDegrees);
    m_temp = new QDoubleSpinBox;
    m_temp->setObjectName(QStringLiteral("temperature"));
    m_temp->setLocale(QLocale::c()); // a decimal point, as the panel shows it
    m_temp->setRange(MinHalfDegrees / 2.0, MaxHalfDegrees / 2.0);
    m_temp->setDecimals(1);
    m_temp->setSingleStep(0.5);
    m_temp->setSuffix(QStringLiteral(" °C"));
    m_temp->setKeyboardTracking(false);
    m_temp->setValue(in.tempHalfDegrees / 2.0);
    m_temp->setAlignment(Qt::AlignRight);
    grid->addWidget(new QLabel(QStringLiteral("Temperature")), 0, 0);
    grid->addWidget(m_tempSlider, 0, 1);
    grid->addWidget(m_temp, 0, 2);
    connect(m_tempSlider, &QSlider::valueChanged, this, [this](int halfDegrees) {
        m_temp->setValue(halfDegrees / 2.0);
        takeInputs();
    });
    connect(m_temp, &QDoubleSpinBox::valueChanged, this, [this](double celsius) {
        // Typed values snap to the kit's half-degree steps.
        const double snapped = std::round(celsius * 2.0) / 2.0;
        if (snapped != celsius) {
            m_temp->setValue(snapped);
            return;
        }
        m_tempSlider->setValue(static_cast<int>(snapped * 2.0));
    });
    m_light = addPercentRow(grid, 1, QStringLiteral("Light"), QStringLiteral("light"), in.light);
    m_trim1 =
        addPercentRow(grid, 2, QStringLiteral("Trimmer 1"), QStringLiteral("trim1"), in.trim1);
    m_trim2 =
        addPercentRow(grid, 3, QStringLiteral("Trimmer 2"), QStringLiteral("trim2"), in.trim2);

    // Held keys stand out clearly from the others.
    const QString keyStyle = QStringLiteral(
        "QPushButton { border: 1px solid #9a9a9a; border-radius: 4px; background: #f4f4f4;"
        " padding: 4px 0; }"
        "QPushButton:hover { border-color: #5a8ad8; }"
        "QPushButton:checked { background: #3c78d8; border-color: #2a5db0; color: white;"
        " font-weight: bold; }");
    auto *keys = new QHBoxLayout;
    keys->setSpacing(4);
    for (std::size_t k = 0; k < m_keys.size(); ++k) {
        m_keys[k] = new QPushButton(QString::number(k));
        m_keys[k]->setObjectName(QStringLiteral("key%1").arg(k));
        m_keys[k]->setCheckable(true);
        m_keys[k]->setChecked((in.keys >> k) & 1);
        m_keys[k]->setToolTip(QStringLiteral("Key %1: click to hold it down or let it go").arg(k));
        m_keys[k]->setMinimumWidth(34);
        m_keys[k]->setStyleSheet(keyStyle);
        m_keys[k]->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        connect(m_keys[k], &QPushButton::toggled, this, &KitWindow::takeInputs);
        keys->addWidget(m_keys[k]);
    }
    grid->addWidget(new QLabel(QStringLiteral("Keys")), 4, 0);
    grid->addLayout(keys, 4, 1, 1, 2);
    m_animate = new QCheckBox(QStringLiteral("Animate: let the inputs move by themselves"));
    m_animate->setObjectName(QStringLiteral("animate"));
    grid->addWidget(m_animate, 5, 0, 1, 3);
    connect(m_animate, &QCheckBox::toggled, this, &KitWindow::setAnimated);
    return inputs;
}

// Where it listens and what came last, below the groups.
void KitWindow::setupStatus(QVBoxLayout *layout)
{
    m_listening = new QLabel(QStringLiteral("Listening on %1 (%2)")
                                 .arg(QString::fromStdString(AddressText(m_server.localAddress())),
                                      replyDescription(m_kit.faults())));
    m_listening->setObjectName(QStringLiteral("listening"));
    m_status = new QLabel(QStringLiteral("No request yet: press Connect in the panel"));
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setWordWrap(true); // the rare long line (a level above 10) wraps
    m_status->setMinimumWidth(m_status->fontMetrics().horizontalAdvance(
        QStringLiteral("00000 requests, 0 ignored · last 00 00 00 00 00 (\"0000\", level 10) "
                       "from 127.0.0.1:00000")));
    layout->addWidget(m_listening);
    layout->addWidget(m_status);
}

KitWindow::PercentInput KitWindow::addPercentRow(QGridLayout *grid, int row, const QString &label,
                                                 const QString &name, unsigned value)
{
    PercentInput input{new QSlider(Qt::Horizontal), new QSpinBox};
    input.slider->setObjectName(name + QStringLiteral("Slider"));
    input.slider->setRange(0, int(MaxPercent));
    input.slider->setValue(int(value));
    input.spin->setObjectName(name);
    input.spin->setRange(0, int(MaxPercent));
    input.spin->setSuffix(QStringLiteral(" %"));
    input.spin->setValue(int(value));
    input.spin->setAlignment(Qt::AlignRight);
    grid->addWidget(new QLabel(label), row, 0);
    grid->addWidget(input.slider, row, 1);
    grid->addWidget(input.spin, row, 2);
    connect(input.slider, &QSlider::valueChanged, input.spin, &QSpinBox::setValue);
    connect(input.spin, &QSpinBox::valueChanged, input.slider, &QSlider::setValue);
    connect(input.spin, &QSpinBox::valueChanged, this, &KitWindow::takeInputs);
    return input;
}

void KitWindow::onReadable()
{
    const auto events = m_server.receiveAll();
    if (!events.empty())
        showKitEvent(events.back());
    scheduleLateReplies();
}

void KitWindow::onLateRepliesDue()
{
    m_server.sendDue();
    scheduleLateReplies();
}

void KitWindow::scheduleLateReplies()
{
    if (const auto due = m_server.msUntilNextDue())
        m_lateReplies.start(*due);
}

void KitWindow::showKitEvent(const KitEvent &event)
{
    const KitAnswer &a = event.answer;
    const QString noun =
        event.requests == 1 ? QStringLiteral("request") : QStringLiteral("requests");
    QString status =
        QStringLiteral("%1 %2, %3 ignored").arg(event.requests).arg(noun).arg(event.ignored);
    if (a.kind == KitAnswer::Kind::Ignored) {
        m_status->setText(status + QStringLiteral(" · last: a %1-byte datagram from %2, ignored")
                                       .arg(a.length)
                                       .arg(QString::fromStdString(AddressText(event.sender))));
        return;
    }
    for (std::size_t i = 0; i < m_digits.size(); ++i)
        m_digits[i]->setCode(a.decoded.codes[i]);
    m_bargraph->setLevel(a.decoded.level);
    m_level->setText(QStringLiteral("Level %1").arg(a.decoded.level));
    status += QStringLiteral(" · last %1 (\"%2\", level %3) from %4")
                  .arg(QString::fromStdString(HexBytes(a.request.data(), a.request.size())),
                       QString::fromStdString(a.decoded.text))
                  .arg(a.decoded.level)
                  .arg(QString::fromStdString(AddressText(event.sender)));
    if (a.decoded.level > BargraphLeds::LedCount)
        status += QStringLiteral(" · level above 10: all ten lit");
    if (a.kind == KitAnswer::Kind::Dropped)
        status += QStringLiteral(" · dropped");
    m_status->setText(status);
}

void KitWindow::setAnimated(bool on)
{
    if (!on) {
        m_animation.stop();
        return;
    }
    m_animationStart = m_kit.inputs();
    m_animationClock.start();
    m_animation.start();
}

void KitWindow::animate()
{
    showInputs(AnimatedInputs(m_animationStart, m_animationClock.elapsed() / 1000.0));
}

void KitWindow::showInputs(const KitInputs &inputs)
{
    m_showingInputs = true; // one update of the kit at the end, not one per control
    m_tempSlider->setValue(inputs.tempHalfDegrees);
    m_light.spin->setValue(int(inputs.light));
    m_trim1.spin->setValue(int(inputs.trim1));
    m_trim2.spin->setValue(int(inputs.trim2));
    for (std::size_t k = 0; k < m_keys.size(); ++k)
        m_keys[k]->setChecked((inputs.keys >> k) & 1);
    m_showingInputs = false;
    takeInputs();
}

void KitWindow::takeInputs()
{
    if (m_showingInputs)
        return;
    KitInputs inputs;
    inputs.tempHalfDegrees = m_tempSlider->value();
    inputs.light = unsigned(m_light.spin->value());
    inputs.trim1 = unsigned(m_trim1.spin->value());
    inputs.trim2 = unsigned(m_trim2.spin->value());
    inputs.keys = 0;
    for (std::size_t k = 0; k < m_keys.size(); ++k) {
        if (m_keys[k]->isChecked())
            inputs.keys = static_cast<std::uint8_t>(inputs.keys | (1u << k));
    }
    m_kit.setInputs(inputs);
}
