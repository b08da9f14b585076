#pragma once
#include "unit1.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <optional>

// A document with the service that opens and saves it, paired as the window's
// handlers pair them.
class PictureAndFiles : public Picture
{
public:
    PictureFiles files;

    void loadFromFile(const QString &name) { setGraphic(files.open(name)); }
    void saveToFile(const QString &name)
    {
        if (isEmpty())
            return;
        files.save(*graphic(), name);
        markSaved();
    }
    void prepareLoad() { files.prepareOpen(); }
    void setDecoder(DecoderClient decoder) { files.setDecoder(std::move(decoder)); }
    void setProgress(Progress *progress) { files.setProgress(progress); }
};

// A small picture with distinct colours in each quadrant and a transparent corner
// pixel when withAlpha is set.
QImage testPattern(QSize size = {8, 6}, bool withAlpha = false);

// The pattern encoded by Qt's writer for qtFormat ("bmp", "png", "ico", ...). "cur" is
// an icon whose type field says cursor; "gif" is written by hand (Qt has no writer).
QByteArray encodedFixture(const QString &qtFormat, const QImage &image = testPattern());

// The colour of the pixel at (x, y) as 0x00BBGGRR.
TColor pixelAt(const QImage &image, int x, int y);

// Answers the form's colour dialogs in turn (nullopt: dismissed) and records the
// colour each showing opened on.
class ColorScript
{
public:
    ColorScript(TForm1 &form, QList<std::optional<TColor>> answers);
    QList<TColor> openedOn;

private:
    QList<std::optional<TColor>> m_answers;
};

// Answers the form's file dialogs with the given name (nullopt: dismissed).
void answerFileDialog(FileDialog &dialog, std::optional<QString> name);
