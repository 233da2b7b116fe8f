/*
 * Shows questions and notices as modal message boxes, returning once the operator has answered.
 */
#include "Prompter.h"

namespace {

const QString kCaption = QStringLiteral("Varnel");

} // namespace

bool MessageBoxPrompter::ask(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, kCaption, text, QMessageBox::Ok | QMessageBox::Cancel, parent);
    // Escape or closing the box counts as Cancel, so it returns false.
    return box.exec() == QMessageBox::Ok;
}

void MessageBoxPrompter::tell(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
    QMessageBox box(icon, kCaption, text, QMessageBox::Ok, parent);
    box.exec();
}
