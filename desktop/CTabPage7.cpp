/*
 * Holds the switches for commands, login messages and upload reports, and moves them between the
 * controls and the settings. Filling sets the boxes and then works out which dependent controls
 * are enabled; clicks on the two main switches run the same rule. Reading passes on the state of
 * the boxes as it is, but the login message only if it was edited. Saving and reloading are left
 * to whoever receives the page's signals.
 */
#include "CTabPage7.h"

#include "CTabPage2.h"
#include "Controls.h"
#include "DesktopText.h"
#include "SettingsEdit.h"
#include "config/ServerConfig.h"
#include "storage/TextFile.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Adding a member to the layout makes the box its parent, so the box then owns it, whatever parent
// it was created with. Rows follow the order of the list.
QGroupBox* group(const QString& title, std::initializer_list<QWidget*> members, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    auto* rows = new QVBoxLayout(box);
    for (QWidget* member : members)
        rows->addWidget(member);
    return box;
}

} // namespace

CTabPage7::CTabPage7(QWidget* parent) : QWidget(parent) {
    mCommands = makeCheck(QStringLiteral("コマンドを使用する。"), 1022, this);
    mGuestCommands = makeCheck(QStringLiteral("guest にコマンド使用権限を与える。"), 1021, this);
    mLoginPm = makeCheck(QStringLiteral("ユーザーのログイン時にPMを送信する。"), 1024, this);
    mGuestPm = makeCheck(QStringLiteral("guest のみに送信する。"), 1025, this);
    mLoginMessage = makeLines(1027, this);
    mUpNews = makeCheck(QStringLiteral("アップロード完了時にニュースへ投稿する。"), 1026, this);
    mUpChat = makeCheck(QStringLiteral("アップロード完了時にチャットする。"), 1030, this);
    QPushButton* reload = makeButton(QStringLiteral("再読み込み"), 1029, this);
    QPushButton* save = makeButton(QStringLiteral("保存"), 1028, this);
    addIdleButton(this);
    connect(reload, &QPushButton::clicked, this, &CTabPage7::reloadRequested);
    connect(save, &QPushButton::clicked, this, &CTabPage7::applyRequested);
    // clicked is emitted for the operator's clicks but not for setChecked, so fill has to apply
    // the rules itself.
    connect(mCommands, &QCheckBox::clicked, this, &CTabPage7::applyEnablingRules);
    connect(mLoginPm, &QCheckBox::clicked, this, &CTabPage7::applyEnablingRules);

    auto* left = new QVBoxLayout;
    left->addWidget(group(QStringLiteral("コマンド"), {mCommands, mGuestCommands}, this));
    left->addWidget(group(QStringLiteral("アップロード終了報告"), {mUpNews, mUpChat}, this));
    left->addStretch(1);
    auto* columns = new QHBoxLayout;
    columns->addLayout(left, 1);
    columns->addWidget(
        group(QStringLiteral("ログイン時PM"), {mLoginPm, mGuestPm, mLoginMessage}, this), 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(reload);
    buttons->addWidget(save);
    auto* page = new QVBoxLayout(this);
    page->addLayout(columns, 1);
    page->addLayout(buttons);
}

void CTabPage7::fill(const ServerConfig& config) {
    mCommands->setChecked(config.commandCheck);
    mGuestCommands->setChecked(config.guestCommandCheck);
    mLoginPm->setChecked(config.loginPmCheck);
    mGuestPm->setChecked(config.guestPmCheck);
    mUpNews->setChecked(config.upNewsCheck);
    mUpChat->setChecked(config.upChatCheck);
    showLines(*mLoginMessage, config.loginMessage);
    // Must come after the boxes are set, since the rules read their new state.
    applyEnablingRules();
}

// A disabled box is read like an enabled one: with commands off, a ticked guest choice is still
// stored and is there again when commands are turned on.
void CTabPage7::read(SettingsEdit& edit, QStringList& refusals) const {
    edit.commandCheck = mCommands->isChecked();
    edit.guestCommandCheck = mGuestCommands->isChecked();
    edit.loginPmCheck = mLoginPm->isChecked();
    edit.guestPmCheck = mGuestPm->isChecked();
    edit.upNewsCheck = mUpNews->isChecked();
    edit.upChatCheck = mUpChat->isChecked();
    // The settings keep the login message with CR LF line ends.
    if (std::optional<std::string> text =
            editedLines(*mLoginMessage, QStringLiteral("ログイン時PM"), refusals))
        edit.loginMessage = fromDiskText(*text);
}

// Changes only whether the controls can be used, not their ticks or text.
void CTabPage7::applyEnablingRules() {
    mGuestCommands->setEnabled(mCommands->isChecked());
    mGuestPm->setEnabled(mLoginPm->isChecked());
    mLoginMessage->setEnabled(mLoginPm->isChecked());
}
