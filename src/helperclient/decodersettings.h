#pragma once
#include "formats/pixellimit.h"

#include <QSize>
#include <QString>
#include <QStringList>
#include <chrono>

// The helper beside the program: <program's folder>/../libexec/project1/.
QString defaultDecoderProgram();

// How the editor runs its decoding helper.
struct DecoderSettings
{
    // Empty for the helper beside the program, found as it starts: the window that
    // holds the settings comes up without looking for it.
    QString program;
    QStringList extraArguments;
    qint64 pixelLimit = defaultPixelLimit;
    // The budget is a backstop for a helper nobody watches, not the user's control:
    // the helper's CPU time, baseBudget plus budgetPerMegapixel for each megapixel of
    // the picture (at most the pixel limit's worth at 32 bits). Rows told decoded earn
    // more in step with them: the whole picture told, budgetsEarnedByTheWholePicture
    // times the budget more, so that a machine many times slower than the one the
    // figures were measured on still opens a good picture. A helper that is not busy
    // is stopped at wallCeilingFactor times that in real time.
    std::chrono::milliseconds baseBudget{2000};
    std::chrono::microseconds budgetPerMegapixel{75000};
    int budgetsEarnedByTheWholePicture = 10;
    int wallCeilingFactor = 4;
    // Pixels are copied out of the helper this many bytes at a time; after each
    // slice the helper gives its copy of them back.
    qint64 copySlice = qint64(4) << 20;

    QString programToRun() const { return program.isEmpty() ? defaultDecoderProgram() : program; }
};

// The editor's own reading of the file, which the helper's budget follows: the size in
// its header, invalid when it gives none, and the file's size.
struct EditorReading
{
    QSize headerSize;
    qint64 fileBytes = 0;
};
