#pragma once
#include "widgets/colordialog.h"
#include "widgets/filedialog.h"
#include "widgets/imagearea.h"
#include "widgets/unsavedchangesquestion.h"
#include "widgets/workfeedback.h"
#include "files/picturefiles.h"
#include "ui_unit1.h"

#include <QMainWindow>

class QSessionManager;

// The two points marked on the drawing area: where a button went down, where it came up.
extern int X1, Y1, X2, Y2;

class TForm1;
extern TForm1 *Form1;

// The main window: its components come from unit1.ui; each user action is one handler.
class TForm1 : public QMainWindow, public Ui::TForm1
{
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // The document the drawing area shows, and how it is opened and saved.
    Picture Picture1;
    PictureFiles PictureFiles1;
    WorkFeedback WorkFeedback1{this};
    ColorDialog ColorDialog1{this};
    FileDialog OpenDialog1{this, FileDialog::Mode::Open};
    FileDialog SaveDialog1{this, FileDialog::Mode::Save};

    void Image1MouseDown(QObject *Sender, Qt::MouseButton Button, ShiftState Shift, int X, int Y);
    void Image1MouseUp(QObject *Sender, Qt::MouseButton Button, ShiftState Shift, int X, int Y);
    void MenuItem3Click(QObject *Sender); // Open: a picture file chosen in a dialog
    void MenuItem4Click(QObject *Sender); // Save: the picture to a file chosen in a dialog
    void MenuItem5Click(QObject *Sender); // Line: between the marked points, in a chosen colour
    void MenuItem6Click(QObject *Sender); // Rectangle: on the marked corners, chosen outline and fill
    void MenuItem7Click(QObject *Sender); // Ellipse: in the marked corners' box, chosen outline and fill
    void MenuItem8Click(QObject *Sender); // Clear: the top-left 400 x 400 pixels to white

    // The drawing's fate when the desktop session logs out; mayAsk tells whether the
    // session lets the program ask.
    LogoutDecision decideOnLogout(const std::function<bool()> &mayAsk);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool mayClose();
    void commitData(QSessionManager &manager);
    void saveForQuestion();
    void applyStoredGeometry();
    using MouseSignal = void (ImageArea::*)(QObject *, Qt::MouseButton, ShiftState, int, int);
    using MouseHandler = void (TForm1::*)(QObject *, Qt::MouseButton, ShiftState, int, int);
    void keepOnScaledScreen();
    void bindClick(QAction *item, void (TForm1::*handler)(QObject *));
    void bindMouse(MouseSignal signal, MouseHandler handler);
};
