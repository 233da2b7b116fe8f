#pragma once

#include <QStringList>
#include <QWidget>

#include <optional>
#include <string>

class Prompter;
class QPlainTextEdit;
class QVBoxLayout;
class ServerLink;

// A page that edits one text below its "再読み込み" and "保存" buttons (the agreement, the
// board, the ban list, the rate table). It remembers the bytes it showed, so that a save of an
// unedited page writes exactly those bytes, whatever the display made of them.
class TextPage : public QWidget {
    Q_OBJECT
public:
    TextPage(ServerLink& link, Prompter& prompter, int textId, int reloadId, int saveId,
             QWidget* parent);

    // Shows the text afresh, dropping unsaved edits.
    virtual void reload() = 0;
    // Keeps the page's text where it belongs.
    virtual void save() = 0;

protected:
    // Shows bytes (CP932, any line ends) as the page's unedited text.
    void showBytes(std::string bytes);
    bool edited() const;
    // The text in the server's form (CP932, CR line ends): the bytes shown when unedited; when
    // the edit has no CP932 form the operator is told and the answer is empty.
    std::optional<std::string> pageBytes();
    // The page now holds bytes as saved: unedited again.
    void markSaved(std::string bytes);
    // Tells the operator of a failure (never under the server lock).
    void warn(const QString& text);

    QVBoxLayout* pageLayout() const noexcept { return mLayout; }

    ServerLink& mLink;
    Prompter& mPrompter;

private:
    QPlainTextEdit* mText;
    QVBoxLayout* mLayout;
    std::string mShown; // the bytes of the unedited text
};
