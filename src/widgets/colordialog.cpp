#include "colordialog.h"

#include <QColorDialog>

namespace {

std::optional<TColor> parseHex(const QString &text)
{
    if (text.isEmpty() || text.size() > 8)
        return std::nullopt;
    TColor value = 0;
    for (const QChar c : text) {
        const int digit = QStringLiteral("0123456789ABCDEF").indexOf(c.toUpper());
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | TColor(digit);
    }
    return value & 0xFFFFFF;
}

// Qt numbers its custom colour cells down the columns of a 2 x 8 grid; users expect
// A to H across the top row and I to P across the bottom one.
int qtCellOfSlot(int slot)
{
    const int row = slot / 8, column = slot % 8;
    return column * 2 + row;
}

std::optional<QColor> showQtColorDialog(QWidget *parent, const QColor &initial)
{
    // Qt's own dialog: the desktop's native one has no custom colour cells.
    const QColor chosen = QColorDialog::getColor(initial, parent, QString(),
                                                 QColorDialog::DontUseNativeDialog);
    if (!chosen.isValid())
        return std::nullopt;
    return chosen;
}

} // namespace

CustomColorSlots parseCustomColors(const QStringList &entries)
{
    CustomColorSlots filled;
    for (const QString &entry : entries) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        const QString key = entry.left(equals);
        if (equals < 0 || key.size() != 6 || !key.startsWith(QLatin1String("Color")))
            continue;
        const int slot = key.at(5).unicode() - 'A';
        const std::optional<TColor> value = parseHex(entry.mid(equals + 1));
        if (slot >= 0 && slot < int(filled.size()) && value)
            filled[slot] = value;
    }
    return filled;
}

ColorDialog::ColorDialog(QWidget *parent) : m_parent(parent), m_chooser(showQtColorDialog)
{
}

bool ColorDialog::execute()
{
    installCustomColors();
    const std::optional<QColor> chosen = m_chooser(m_parent, toQColor(m_color));
    if (chosen)
        m_color = fromQColor(*chosen);
    return chosen.has_value();
}

// Qt's custom colours are shared by the whole process; setting all of them before
// every showing discards whatever the user added last time.
void ColorDialog::installCustomColors() const
{
    for (int slot = 0; slot < int(m_filled.size()); ++slot)
        QColorDialog::setCustomColor(qtCellOfSlot(slot), toQColor(m_filled[slot].value_or(clWhite)));
}
