// The real modal boxes, on QMessageBox and QInputDialog, with Chinese button texts.
#pragma once

#include <QPointer>
#include <QWidget>

#include "app/dialogs.h"

class QtDialogs final : public Dialogs {
 public:
  // The program's title on every box.
  static constexpr const char* kTitle = "Belmirra";

  // UI thread. The window the boxes are centred on and block; null blocks the whole program.
  void setParentWidget(QWidget* parent) { parent_ = parent; }

  void message(const QString& text) override;
  QString input(const QString& prompt, const QString& defaultText) override;
  bool question(const QString& text) override;

 private:
  QPointer<QWidget> parent_;
};
