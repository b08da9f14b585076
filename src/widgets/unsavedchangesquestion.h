#pragma once

class QWidget;

// What the user wants done with a drawing that is not saved when its window closes.
enum class UnsavedChangesAnswer { Save, Discard, Cancel };

// Asks modally over the window, under its caption; Escape and the close box cancel.
UnsavedChangesAnswer askAboutUnsavedChanges(QWidget *window);
