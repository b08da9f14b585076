// Makes the README's picture of the window from the real main window: marks points
// and draws figures through the form's handlers, answering the colour dialogs from a
// script, then grabs the window.
//
// Usage: screenshot OUTPUT.png      (run on the offscreen platform by tools/screenshot.sh)
#include "widgets/application.h"
#include "unit1.h"

#include <QQueue>
#include <cstdio>

namespace {

struct Figure
{
    QAction *item;
    QPoint first, second;
    QList<QColor> colours; // outline, then fill
};

} // namespace

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: screenshot OUTPUT.png\n");
        return 2;
    }
    TForm1 form;
    form.show();

    QQueue<QColor> answers;
    form.ColorDialog1.setChooser([&answers](QWidget *, const QColor &) -> std::optional<QColor> {
        return answers.dequeue();
    });

    const QList<Figure> figures = {
        {form.MenuItem6, {40, 50}, {250, 190}, {QColor(0x1f, 0x3a, 0x93), QColor(0xff, 0xe0, 0x8a)}},
        {form.MenuItem7, {140, 160}, {385, 340}, {QColor(0x9b, 0x1b, 0x30), QColor(0xf4, 0x8c, 0x3c)}},
        {form.MenuItem6, {60, 260}, {180, 370}, {QColor(0x2e, 0x7d, 0x32), QColor(0xa5, 0xd6, 0xa7)}},
        {form.MenuItem5, {20, 380}, {385, 25}, {QColor(0x00, 0x00, 0x00)}},
    };
    form.MenuItem8->trigger(); // a white sheet
    for (const Figure &figure : figures) {
        form.Image1MouseDown(form.Image1, Qt::LeftButton, {}, figure.first.x(), figure.first.y());
        form.Image1MouseUp(form.Image1, Qt::LeftButton, {}, figure.second.x(), figure.second.y());
        answers.append(figure.colours);
        figure.item->trigger();
    }
    QApplication::processEvents();

    if (!form.grab().save(QString::fromLocal8Bit(argv[1]), "png")) {
        std::fprintf(stderr, "screenshot: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
