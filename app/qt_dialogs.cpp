/*
 * Each call builds a fresh box on the stack, replaces its button texts, strips the button icons
 * and runs it in a nested event loop until it is answered. The boxes share only the parent
 * pointer, which turns null by itself if that widget is destroyed.
 */
#include "app/qt_dialogs.h"

#include <QDialogButtonBox>
#include <QIcon>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

namespace {

const QString kOk = QStringLiteral("确定");
const QString kCancel = QStringLiteral("取消");
const QString kYes = QStringLiteral("是");
const QString kNo = QStringLiteral("否");

// Plain text buttons: some styles add pictures to the buttons of a box.
void plainButtons(QWidget* box) {
  // Searches the box's existing children, so callers run this after their buttons have been made.
  for (QDialogButtonBox* buttons : box->findChildren<QDialogButtonBox*>()) {
    for (QAbstractButton* button : buttons->buttons()) button->setIcon(QIcon());
  }
}

}  // namespace

void QtDialogs::message(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kTitle), text, QMessageBox::Ok, parent_);
  box.button(QMessageBox::Ok)->setText(kOk);
  plainButtons(&box);
  box.exec();
}

QString QtDialogs::input(const QString& prompt, const QString& defaultText) {
  QInputDialog dialog(parent_);
  dialog.setWindowTitle(QString::fromUtf8(kTitle));
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setLabelText(prompt);
  dialog.setTextValue(defaultText);
  dialog.setOkButtonText(kOk);
  dialog.setCancelButtonText(kCancel);
  plainButtons(&dialog);
  // Cancel and OK on an emptied field both come back as empty text; isEmpty() cannot tell them
  // apart.
  if (dialog.exec() != QDialog::Accepted) return QString();
  return dialog.textValue();
}

bool QtDialogs::question(const QString& text) {
  QMessageBox box(QMessageBox::Question, QString::fromUtf8(kTitle), text,
                  QMessageBox::Yes | QMessageBox::No, parent_);
  box.button(QMessageBox::Yes)->setText(kYes);
  box.button(QMessageBox::No)->setText(kNo);
  // The safe answer is the one a stray Enter or Escape gives.
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  plainButtons(&box);
  // Any result but Yes counts as No.
  return box.exec() == QMessageBox::Yes;
}
