#pragma once
#include "drawing/color.h"

#include <QStringList>
#include <array>
#include <functional>
#include <optional>

class QWidget;

// The 16 custom colour slots, A to P; slots that no entry fills stay unset.
using CustomColorSlots = std::array<std::optional<TColor>, 16>;

// Entries "Color<letter>=<hex 0xBBGGRR>": the letter numbers the slot (A = 0), the value
// must be hexadecimal throughout; entries for slots past P, or malformed, are ignored.
CustomColorSlots parseCustomColors(const QStringList &entries);

// The colour chooser with its remembered colour: opened on the last confirmed colour
// with the fixed custom colours; when dismissed, the colour stays as it was.
class ColorDialog
{
public:
    // Shows a chooser modally; the chosen colour, or nothing when dismissed.
    using Chooser = std::function<std::optional<QColor>(QWidget *parent, const QColor &initial)>;

    explicit ColorDialog(QWidget *parent);

    TColor color() const { return m_color; }
    void setCustomColors(const QStringList &entries) { m_filled = parseCustomColors(entries); }
    void setChooser(Chooser chooser) { m_chooser = std::move(chooser); }

    // True when the user confirmed a colour.
    bool execute();

private:
    void installCustomColors() const;

    QWidget *m_parent;
    TColor m_color = clBlack;
    CustomColorSlots m_filled;
    Chooser m_chooser;
};
