/*
 * Loads the ban list from the server link and saves it back; a failed save warns and skips
 * markSaved, so the page is not marked saved.
 */
#include "CTabPage5.h"

#include "ServerLink.h"

CTabPage5::CTabPage5(ServerLink& link, Prompter& prompter, QWidget* parent)
    : TextPage(link, prompter, 1015, 1013, 1014, parent) {}

void CTabPage5::reload() {
    showBytes(mLink.banListText());
}

void CTabPage5::save() {
    std::optional<std::string> bytes = pageBytes();
    if (!bytes)
        return;
    if (!mLink.setBanListText(*bytes)) {
        warn(QStringLiteral("BANリストを保存できませんでした。"));
        return;
    }
    markSaved(std::move(*bytes));
}
