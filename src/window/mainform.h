#pragma once

// The panel's one window.
//
// One poll, every tick of Trefresh while connected:
//   tick -> Interval back to 500 ms -> request built from the bargraph and the
//   display text -> LEDtx red -> ExchangeDatagram (send, wait <= 200 ms, one
//   receive) -> under 9 bytes: LEDrx dark green, done -> else LEDrx lime,
//   reply decoded -> temperature, light colour, trimmers, keys shown.
// A change of the display text or the bargraph sets Interval to 50 ms, so the
// next tick carries it about 50 ms later. Everything runs on the GUI thread.

#include "widgets/edit.h"
#include "widgets/form.h"
#include "widgets/image.h"
#include "widgets/imagelist.h"
#include "widgets/label.h"
#include "widgets/panel.h"
#include "widgets/progressbar.h"
#include "widgets/shape.h"
#include "widgets/speedbutton.h"
#include "widgets/timer.h"
#include "widgets/toolbar.h"
#include "widgets/trackbar.h"

#include <QString>

inline constexpr int PollIntervalMs = 500;
inline constexpr int QuickPollIntervalMs = 50;

// The host the address field offers at start (a build setting).
QString DefaultDeviceHost();

class TFmainform : public TForm {
    Q_OBJECT

public:
    TFmainform();
    ~TFmainform() override;

    // The controls, owned by the window.
    TTimer *Trefresh;
    TSpeedButton *SBconnect;
    TEdit *Eaddr;
    TShape *LEDtx;
    TShape *LEDrx;
    TPanel *Panel;
    TLabel *Ltrim1;
    TLabel *Ltemp;
    TLabel *Ltrim2;
    TTrackBar *TBbargraph;
    TToolBar *MARLOkeypad;
    TToolButton *ToolButton1;
    TToolButton *ToolButton2;
    TToolButton *ToolButton3;
    TToolButton *ToolButton4;
    TToolButton *ToolButton5;
    TToolButton *ToolButton6;
    TToolButton *ToolButton7;
    TToolButton *ToolButton8;
    TProgressBar *ProgressBar1;
    TProgressBar *ProgressBar2;
    TLabel *LLtrim1;
    TLabel *LLtrim2;
    TLabel *LLtemp;
    TLabel *LBT1;
    TLabel *LBT2;
    TLabel *LBT3;
    TLabel *LBT4;
    TLabel *LBT5;
    TLabel *LBT6;
    TLabel *LBT0;
    TLabel *LBT7;
    TLabel *Lbargraph;
    TShape *Photo;
    TLabel *Lphoto;
    TImageList *ImageList;
    TImage *Logo;
    TEdit *Edisplay;
    TLabel *Ldisplay;

    // Event handlers.
    void FormCreate(QObject *Sender);
    void FormDestroy(QObject *Sender);
    void SBconnectClick(QObject *Sender);
    void TrefreshTimer(QObject *Sender);
    void FormShow(QObject *Sender);
    void EdisplayKeyPress(QObject *Sender, char &Key);
    void EdisplayClick(QObject *Sender);
    void EdisplayChange(QObject *Sender);
    void TBbargraphChange(QObject *Sender);

private:
    void createControls();
    void setUpFace();
    void createConnectionRow();
    void createReadings();
    void createBargraph();
    void createKeypad();
    void createTrimmerBars();
    void createDisplay();
    void createKeyFaces();
    void setUpAccessibility();
    void bindEvents();
};

extern TFmainform *Fmainform;
