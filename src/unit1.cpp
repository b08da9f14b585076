#include "unit1.h"

#include "files/offthread.h"
#include "widgets/application.h"
#include "widgets/withoutplugins.h"
#include <QCloseEvent>
#include <QScopeGuard>
#include <QScreen>
#include <QSessionManager>
#include <algorithm>

int X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
TForm1 *Form1 = nullptr;

namespace {

// Labels size themselves to their text, growing to the right from their left edge.
void setCaption(QLabel *label, int value)
{
    label->setText(QString::number(value));
    label->adjustSize();
}

} // namespace

TForm1::TForm1(QWidget *parent) : QMainWindow(parent)
{
    Form1 = this;
    buildWithoutPlugins([this] { setupUi(this); });
    Image1->setPicture(&Picture1);
    PictureFiles1.setProgress(&WorkFeedback1);
    // A large picture's first stroke converts all its pixels: the window keeps answering.
    Picture1.setLongWorkRunner([this](const Picture::LongWork &work) {
        const ProgressScope busy(WorkFeedback1, Progress::Work::Prepare);
        runOffThread(work, WorkFeedback1, OnCancel::WaitForWork);
    });
    applyStoredGeometry();
    ColorDialog1.setCustomColors(property("ColorDialog1.CustomColors").toStringList());

    bindMouse(&ImageArea::mouseDown, &TForm1::Image1MouseDown);
    bindMouse(&ImageArea::mouseUp, &TForm1::Image1MouseUp);
    bindClick(MenuItem3, &TForm1::MenuItem3Click);
    bindClick(MenuItem4, &TForm1::MenuItem4Click);
    bindClick(MenuItem5, &TForm1::MenuItem5Click);
    bindClick(MenuItem6, &TForm1::MenuItem6Click);
    bindClick(MenuItem7, &TForm1::MenuItem7Click);
    bindClick(MenuItem8, &TForm1::MenuItem8Click);
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
        Application::runHandler([&] { commitData(manager); });
    });
}

TForm1::~TForm1()
{
    if (Form1 == this)
        Form1 = nullptr;
}

// The layout stores the window's place and its client size below the menu bar.
void TForm1::applyStoredGeometry()
{
    for (QLabel *label : centralWidget()->findChildren<QLabel *>())
        label->adjustSize();
    const int clientHeight = property("ClientHeight").toInt() + menuBar()->sizeHint().height();
    setGeometry(property("Left").toInt(), property("Top").toInt(), property("ClientWidth").toInt(),
                clientHeight);
    keepOnScaledScreen();
}

// The stored place is in the pixels the layout was made for. A scaled screen holds
// fewer of them, and the window may reach past its edge, taking its title bar and menu
// with it: move it in as far as it fits, from the top left. At scale 1 the stored
// place stands as it is.
void TForm1::keepOnScaledScreen()
{
    const QScreen *onScreen = screen();
    if (!onScreen || onScreen->devicePixelRatio() == 1.0)
        return;
    const QRect available = onScreen->availableGeometry();
    const QRect frame = frameGeometry();
    const int x = std::max(available.left(), std::min(frame.left(), available.right() + 1 - frame.width()));
    const int y = std::max(available.top(), std::min(frame.top(), available.bottom() + 1 - frame.height()));
    if (QPoint(x, y) != frame.topLeft())
        move(x, y);
}

void TForm1::closeEvent(QCloseEvent *event)
{
    event->setAccepted(mayClose());
}

// A drawing is not thrown away without asking; "Сохранить" runs as from the menu, and
// the window closes only once the file is written. The platform's quit is not asked
// again: the logout before it had the question (commitData), or let no one ask.
bool TForm1::mayClose()
{
    const Picture &picture = Image1->picture();
    if (!picture.hasUnsavedChanges() || Application::quitting())
        return true;
    switch (askAboutUnsavedChanges(this)) {
    case UnsavedChangesAnswer::Save:
        saveForQuestion();
        return !picture.hasUnsavedChanges();
    case UnsavedChangesAnswer::Discard:
        return true;
    case UnsavedChangesAnswer::Cancel:
        break;
    }
    return false;
}

void TForm1::saveForQuestion()
{
    Application::runHandler([this] { MenuItem4Click(MenuItem4); });
}

LogoutDecision TForm1::decideOnLogout(const std::function<bool()> &mayAsk)
{
    const Picture &picture = Image1->picture();
    return ::decideOnLogout({.unsaved = [&picture] { return picture.hasUnsavedChanges(); },
                             .mayAsk = mayAsk,
                             .busy = [this] { return WorkFeedback1.busy(); },
                             .ask = [this] { return askAboutUnsavedChanges(this); },
                             .save = [this] { saveForQuestion(); }});
}

// The session asks before it logs out, while the logout can still be stopped: the
// drawing's fate is settled here and nothing of it is kept. If another program stops
// the logout, the window stays as it was and its next close asks as ever. The session's
// turn to show dialogs ends only after the save, whose file dialog needs it too; a
// cancel ends it by itself.
void TForm1::commitData(QSessionManager &manager)
{
    bool interacting = false;
    const LogoutDecision decision = decideOnLogout([&] { return interacting = manager.allowsInteraction(); });
    if (decision == LogoutDecision::CancelLogout)
        manager.cancel();
    else if (interacting)
        manager.release();
}

// Failures stop here, at the binding, never inside Qt's signal delivery.
void TForm1::bindClick(QAction *item, void (TForm1::*handler)(QObject *))
{
    connect(item, &QAction::triggered, this, [this, item, handler] {
        Application::runHandler([&] { (this->*handler)(item); });
    });
}

void TForm1::bindMouse(MouseSignal signal, MouseHandler handler)
{
    connect(Image1, signal, this, [this, handler](QObject *sender, Qt::MouseButton button, ShiftState shift, int x, int y) {
        Application::runHandler([&] { (this->*handler)(sender, button, shift, x, y); });
    });
}

void TForm1::Image1MouseDown(QObject *, Qt::MouseButton, ShiftState, int X, int Y)
{
    X1 = X;
    Y1 = Y;
    setCaption(Label5, X1);
    setCaption(Label6, Y1);
}

void TForm1::Image1MouseUp(QObject *, Qt::MouseButton, ShiftState, int X, int Y)
{
    X2 = X;
    Y2 = Y;
    setCaption(Label7, X2);
    setCaption(Label8, Y2);
}

void TForm1::MenuItem3Click(QObject *)
{
    // The decoding helper starts up while the user chooses the file.
    PictureFiles1.prepareOpen();
    const auto unused = qScopeGuard([this] { PictureFiles1.dropPreparedOpen(); });
    if (OpenDialog1.execute())
        Image1->picture().setGraphic(PictureFiles1.open(OpenDialog1.fileName()));
}

// An empty picture has nothing to save.
void TForm1::MenuItem4Click(QObject *)
{
    if (SaveDialog1.execute() && !Image1->picture().isEmpty()) {
        PictureFiles1.save(*Image1->picture().graphic(), SaveDialog1.fileName());
        Image1->picture().markSaved();
    }
}

void TForm1::MenuItem5Click(QObject *)
{
    Image1->canvas().setPenWidth(3);
    ColorDialog1.execute();
    Image1->canvas().setPenColor(ColorDialog1.color());
    Image1->canvas().moveTo(X1, Y1);
    Image1->canvas().lineTo(X2, Y2);
}

void TForm1::MenuItem6Click(QObject *)
{
    Image1->canvas().setPenWidth(3);
    ColorDialog1.execute();
    Image1->canvas().setPenColor(ColorDialog1.color());
    ColorDialog1.execute();
    Image1->canvas().setBrushColor(ColorDialog1.color());
    Image1->canvas().rectangle(X1, Y1, X2, Y2);
}

void TForm1::MenuItem7Click(QObject *)
{
    Image1->canvas().setPenWidth(3);
    ColorDialog1.execute();
    Image1->canvas().setPenColor(ColorDialog1.color());
    ColorDialog1.execute();
    Image1->canvas().setBrushColor(ColorDialog1.color());
    Image1->canvas().ellipse(X1, Y1, X2, Y2);
}

void TForm1::MenuItem8Click(QObject *)
{
    Image1->canvas().setBrushColor(clWhite);
    Image1->canvas().fillRect(0, 0, 400, 400);
}
