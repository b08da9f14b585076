/*
 * Builds small test pictures in memory, plain or encoded as file bytes, and puts scripted answers
 * in place of the dialogs a user would see. The encoder takes a picture such as the quadrant
 * pattern and hands back bytes that a test can write to disk or decode. The dialog helpers install
 * choosers on the form's dialogs, so a handler that opens one gets its answer at once.
 */
#include "fixtures.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>

QImage testPattern(QSize size, bool withAlpha)
{
    QImage image(size, withAlpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    const int w = size.width(), h = size.height();
    QPainter painter(&image);
    // Source mode replaces pixels instead of blending them; blended, the transparent corner fill
    // below would leave the red under it unchanged.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(0, 0, w / 2, h / 2, QColor(255, 0, 0));
    // The right and lower parts take the remainder, so odd sizes are fully covered: a width of 5
    // splits into 2 and 3.
    painter.fillRect(w / 2, 0, w - w / 2, h / 2, QColor(0, 255, 0));
    painter.fillRect(0, h / 2, w / 2, h - h / 2, QColor(0, 0, 255));
    painter.fillRect(w / 2, h / 2, w - w / 2, h - h / 2, QColor(255, 255, 255));
    if (withAlpha)
        painter.fillRect(0, 0, 1, 1, Qt::transparent);
    return image;
}

namespace {

// A 2 x 2 GIF89a: red, green / blue, white, with LZW codes of 3 bits.
QByteArray handMadeGif()
{
    const unsigned char bytes[] = {
        'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0xF1, 0, 0,           // screen, 4-colour table
        0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,          // red green blue white
        0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0,                               // image descriptor
        2, 3, 0x44, 0x34, 0x05, 0,                                     // codes: clear 0 1 2 3 end
        0x3B};
    // The length is passed because the data holds zero bytes, at which a plain string constructor
    // would stop.
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

} // namespace

QByteArray encodedFixture(const QString &qtFormat, const QImage &image)
{
    // The image argument is ignored here: a GIF comes out 2 x 2 whatever picture was passed.
    if (qtFormat == QLatin1String("gif"))
        return handMadeGif();
    const bool cursor = qtFormat == QLatin1String("cur");
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, cursor ? "ico" : qtFormat.toLatin1());
    if (!writer.write(image))
        qFatal("fixture: Qt cannot write %s: %s", qPrintable(qtFormat), qPrintable(writer.errorString()));
    // The type is a little-endian word at offset 2, where 1 means icon and 2 cursor, so changing
    // its low byte is enough.
    if (cursor)
        bytes[2] = 2;
    return bytes;
}

TColor pixelAt(const QImage &image, int x, int y)
{
    return fromQColor(image.pixelColor(x, y));
}

ColorScript::ColorScript(TForm1 &form, QList<std::optional<TColor>> answers) : m_answers(std::move(answers))
{
    // The chooser keeps a pointer to this object, so the script must outlive the dialogs it
    // answers. Once the answers run out, further dialogs count as dismissed.
    form.ColorDialog1.setChooser([this](QWidget *, const QColor &initial) -> std::optional<QColor> {
        openedOn.append(fromQColor(initial));
        const std::optional<TColor> answer = m_answers.isEmpty() ? std::nullopt : m_answers.takeFirst();
        if (!answer)
            return std::nullopt;
        return toQColor(*answer);
    });
}

void answerFileDialog(FileDialog &dialog, std::optional<QString> name)
{
    dialog.setChooser([name](QWidget *, FileDialog::Mode, const QString &) { return name; });
}
