#pragma once
// The end of a start-up: the window's first paint. A child started by bench_startup
// shows its window, and once its first paint is done prints how long its own steps
// took from main() and quits.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <cstdio>

class FirstPaint : public QObject
{
public:
    // sinceMain started as main() began; appMs and windowMs when the application object
    // and the window were made.
    FirstPaint(QWidget &window, const QElapsedTimer &sinceMain, double appMs, double windowMs)
        : m_sinceMain(sinceMain), m_appMs(appMs), m_windowMs(windowMs)
    {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_painted) {
            m_painted = true;
            // After the paint and the flush that follows it in the same pass.
            QTimer::singleShot(0, this, [this] {
                std::printf("painted %.3f %.3f %.3f\n", m_appMs, m_windowMs, double(m_sinceMain.nsecsElapsed()) / 1e6);
                std::fflush(stdout);
                QCoreApplication::quit();
            });
        }
        return false;
    }

private:
    const QElapsedTimer &m_sinceMain;
    double m_appMs, m_windowMs;
    bool m_painted = false;
};
