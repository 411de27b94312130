#pragma once

// The virtual kit's window. Top: what the panel drives, the four display
// digits and the bargraph. Middle: what the kit measures, one control per
// input. Bottom: where it listens and what arrived last.
//
// Flow of one request: datagram queued -> socket notifier -> KitServer answers
// from the kit's current inputs (or keeps a late reply for the delay timer)
// -> digits, bargraph and status show the request. Every input control writes
// straight into the kit, so the next reply carries it.

#include "sim/kitinputs.h"
#include "sim/replayclock.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <memory>

class BargraphLeds;
class KitServer;
class QCheckBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class QSocketNotifier;
class QSpinBox;
class QVBoxLayout;
class SevenSegmentDigit;
class VirtualKit;
struct KitEvent;

class KitWindow : public QWidget {
    Q_OBJECT

public:
    // `server` must be open; both must outlive the window.
    KitWindow(VirtualKit &kit, KitServer &server, bool animate, QWidget *parent = nullptr);
    ~KitWindow() override;

    // The inputs' controls follow a recording from now on, and a line below
    // them shows where it is; `log` must outlive the window.
    void followReplay(const ReplayLog &log, double speed, bool loop);

private:
    struct PercentInput {
        QSlider *slider = nullptr;
        QSpinBox *spin = nullptr;
    };

    // The window's parts, built in this order by the constructor.
    QGroupBox *setupOutputs();
    QGroupBox *setupInputs();
    void setupStatus(QVBoxLayout *layout);

    void onReadable();
    void onLateRepliesDue();
    void scheduleLateReplies();
    void showKitEvent(const KitEvent &event);
    void setAnimated(bool on);
    void animate();
    void stepReplay();
    void showInputs(const KitInputs &inputs);
    void takeInputs();
    PercentInput addPercentRow(class QGridLayout *grid, int row, const QString &label,
                               const QString &name, unsigned value);

    VirtualKit &m_kit;
    KitServer &m_server;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_lateReplies;
    QTimer m_animation;
    QElapsedTimer m_animationClock;
    KitInputs m_animationStart;
    bool m_showingInputs = false;
    std::unique_ptr<KitReplay> m_replay;
    QTimer m_replayTimer;

    std::array<SevenSegmentDigit *, 4> m_digits{};
    BargraphLeds *m_bargraph = nullptr;
    QLabel *m_level = nullptr;
    QSlider *m_tempSlider = nullptr;
    QDoubleSpinBox *m_temp = nullptr;
    PercentInput m_light;
    PercentInput m_trim1;
    PercentInput m_trim2;
    std::array<QPushButton *, 8> m_keys{};
    QCheckBox *m_animate = nullptr;
    QLabel *m_replayPosition = nullptr;
    QLabel *m_listening = nullptr;
    QLabel *m_status = nullptr;
};
