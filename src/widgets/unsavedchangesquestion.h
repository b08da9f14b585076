#pragma once
#include <functional>

class QWidget;

// What the user wants done with a drawing that is not saved when its window closes.
enum class UnsavedChangesAnswer { Save, Discard, Cancel };

// Asks modally over the window, under its caption; Escape and the close box cancel.
UnsavedChangesAnswer askAboutUnsavedChanges(QWidget *window);

// What becomes of a logout of the desktop session, as far as the drawing goes.
enum class LogoutDecision { GoOn, CancelLogout };

// The drawing's part in a logout, each step given by the window that holds it.
struct LogoutSteps
{
    std::function<bool()> unsaved; // whether the drawing has changes not saved
    std::function<bool()> mayAsk;  // whether the session lets the program ask now
    std::function<bool()> busy;    // whether the drawing opens or saves, deaf to all input
    std::function<UnsavedChangesAnswer()> ask;
    std::function<void()> save;    // as the close question's "Сохранить", failures reported
};

// Decided while the session can still be stopped: the close question's answers, where
// "Отмена" and a save that leaves the drawing unsaved stop the logout. A session that
// lets no one ask goes on at once. Permission is asked for only with a drawing to lose:
// asking queues the program for the session's turn to show dialogs. While the drawing
// opens or saves the question could not be answered: the logout stops unasked.
LogoutDecision decideOnLogout(const LogoutSteps &steps);
