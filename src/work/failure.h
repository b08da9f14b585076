#pragma once
#include <QString>
#include <exception>

// A failure the user is told about: thrown by operations, never caught by the
// window's handlers, reported once where the handler is bound to its signal.
class Failure : public std::exception
{
public:
    explicit Failure(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// Thrown when the user stops long work: the command ends without a message.
struct Cancelled
{
};
