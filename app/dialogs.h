// The modal boxes the click handlers show, behind a small interface so tests can answer them.
// Every member is for the UI thread and returns once the box is closed.
#pragma once

#include <QString>

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // A message with the program's title, one text and an OK button, no icon.
  virtual void message(const QString& text) = 0;

  // Asks for a text with the program's title, a prompt, a default text, OK and Cancel.
  // Returns what was typed, or the empty text on Cancel.
  virtual QString input(const QString& prompt, const QString& defaultText) = 0;

  // A question answered Yes (true) or No (false).
  virtual bool question(const QString& text) = 0;
};
