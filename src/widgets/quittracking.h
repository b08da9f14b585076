#pragma once
#include <QEvent>
#include <QScopedValueRollback>

// Whether the platform's quit request is being delivered right now: the application
// object delivers every event through deliver().
class QuitTracking
{
public:
    bool quitting() const { return m_quitting; }

    template<typename Deliver>
    bool deliver(QEvent *event, Deliver deliver)
    {
        if (event->type() != QEvent::Quit)
            return deliver();
        const QScopedValueRollback quitting(m_quitting, true);
        return deliver();
    }

private:
    bool m_quitting = false;
};
