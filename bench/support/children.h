#pragma once
#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

// Each figure that needs a new process is taken in a child: the benchmark program runs
// itself again in one of four modes (--floor, --open, --idle, --window-open).

// Runs the child mode the arguments name and gives its exit code; nullopt when they
// name none, for the benchmark itself.
std::optional<int> runChildMode(int argc, char **argv);

// The least an open of the file can cost, and whether Qt decoded into the image it was
// given: one --floor child.
struct FloorRun
{
    double ms = 0;
    bool intoGiven = false;
};
FloorRun floorInChild(const QString &self, const QString &path, const QByteArray &qtFormat);

// One open through the window in a --window-open child: its time, each step's, and the
// memory the editor and the helper touched first.
struct WindowOpenRun
{
    double totalMs = 0;
    std::vector<double> stepMs;
    double editorFreshMiB = 0, helperFreshMiB = 0;
};
WindowOpenRun windowOpenInChild(const QString &self, const QString &path);
