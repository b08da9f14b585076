// A bare Qt program for bench_startup: a main window with a menu bar, linked only with
// Qt's widgets; it reports its first paint as the editor's child does.
#include "firstpaint.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>

int main(int argc, char *argv[])
{
    QElapsedTimer sinceMain;
    sinceMain.start();
    QApplication app(argc, argv);
    const double appMs = double(sinceMain.nsecsElapsed()) / 1e6;
    QMainWindow window;
    window.menuBar()->addMenu(QStringLiteral("Файл"));
    window.setCentralWidget(new QWidget);
    window.resize(626, 593);
    const FirstPaint painted(window, sinceMain, appMs, double(sinceMain.nsecsElapsed()) / 1e6 - appMs);
    window.show();
    return app.exec();
}
