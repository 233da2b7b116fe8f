/*
 * Builds the main settings form and moves values between its controls and the server's settings.
 * Filling clears the modified marks of the single-line fields, and reading uses such marks to
 * decide which texts and speeds go into the edit; the port, the limits and the check box are
 * passed on whether touched or not. A text that cannot be converted or a number out of range adds
 * a message to the caller's refusal list, so one pass gathers them all. The page applies nothing
 * itself: its two buttons only emit signals.
 */
#include "CTabPage2.h"

#include "Controls.h"
#include "DesktopText.h"
#include "SettingsEdit.h"
#include "config/ServerConfig.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// These captions label the form and also name the field in a refusal, so the operator can match
// the two.
const QString kName = QStringLiteral("サーバー名");
const QString kDescription = QStringLiteral("サーバーの説明");
const QString kPort = QStringLiteral("Port番号");
const QString kMaxUsers = QStringLiteral("最大接続ユーザー数");
const QString kMaxDownloads = QStringLiteral("最大ダウンロード数");
const QString kMaxUploads = QStringLiteral("最大アップロード数");
const QString kDownloadSpeed = QStringLiteral("ダウンロード速度制限");
const QString kUploadSpeed = QStringLiteral("アップロード速度制限");
const QString kFilesPath = QStringLiteral("ファイルフォルダ");
const QString kAgreePath = QStringLiteral("アグリーメントファイル");
const QString kNewsPath = QStringLiteral("ニュースファイル");
const QString kAccountDirPath = QStringLiteral("アカウントフォルダ");
const QString kLogPath = QStringLiteral("ログフォルダ");
const QString kTrackers = QStringLiteral("ドラッカーサーバー");

// A number field with its unit beside it.
QWidget* withUnit(QLineEdit* field, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(field);
    row->addWidget(new QLabel(QStringLiteral("KB/sec"), box));
    return box;
}

// Clearing the modified mark is what lets editedText pass over a field the operator has not
// touched.
void showText(QLineEdit& field, const std::string& bytes) {
    field.setText(shownText(bytes));
    field.setModified(false);
}

// The validator does not hold back text set from code, so a stored value out of range still shows,
// and numberValue then refuses it.
void showNumber(QLineEdit& field, uint32_t value) {
    field.setText(QString::number(value));
    field.setModified(false);
}

} // namespace

// Hands bytes on as they came; nullopt means the conversion failed and adds one refusal. An
// unedited field also ends as nullopt in the callers, so only the refusal list tells the two
// apart.
std::optional<std::string> convertedOrRefused(std::optional<std::string> bytes,
                                              const QString& label, QStringList& refusals) {
    if (!bytes)
        refusals
            << QStringLiteral("「%1」に CP932 (Shift_JIS) で表せない文字があります。").arg(label);
    return bytes;
}

std::optional<std::string> editedText(const QLineEdit& field, const QString& label,
                                      QStringList& refusals) {
    // Skipping an untouched field keeps its stored bytes from being replaced by a round trip
    // through the shown text.
    if (!field.isModified())
        return std::nullopt;
    return convertedOrRefused(serverText(field.text()), label, refusals);
}

std::optional<std::string> editedLines(const QPlainTextEdit& field, const QString& label,
                                       QStringList& refusals) {
    if (!field.document()->isModified())
        return std::nullopt;
    return convertedOrRefused(serverLines(field.toPlainText()), label, refusals);
}

// Lets the field's own validator judge the text. With 70000 in the port field the refusal reads
// 「Port番号」には 1 から 65535 までの数を入力してください。 and the result is 0.
uint32_t numberValue(const QLineEdit& field, const QString& label, QStringList& refusals) {
    if (!field.hasAcceptableInput()) {
        // The cast is unchecked: the field must carry a RangeValidator, as those from makeNumber
        // do.
        const auto* range = static_cast<const RangeValidator*>(field.validator());
        // The label is filled in first, so it must not contain a place marker such as %2, which
        // the later calls would replace.
        refusals << QStringLiteral("「%1」には %2 から %3 までの数を入力してください。")
                        .arg(label)
                        .arg(range->minimum())
                        .arg(range->maximum());
        // This 0 is a filler that looks like a real 0; only the added refusal marks it.
        return 0;
    }
    // An empty field gets this far only if its range includes 0. The range cannot go past
    // UINT32_MAX, so toUInt does not overflow.
    return field.text().isEmpty() ? 0 : field.text().toUInt();
}

CTabPage2::CTabPage2(QWidget* parent) : QWidget(parent) {
    mName = makeLine(1019, this);
    mDescription = makeLine(1005, this);
    mPort = makeNumber(1007, 1, 65535, this);
    mMaxUsers = makeNumber(1006, 0, UINT32_MAX, this);
    mMaxDownloads = makeNumber(1008, 0, UINT32_MAX, this);
    mMaxUploads = makeNumber(1009, 0, UINT32_MAX, this);
    mDownloadSpeed = makeNumber(1010, 0, kMaxSpeedKB, this);
    mUploadSpeed = makeNumber(1011, 0, kMaxSpeedKB, this);
    mFilesPath = makeLine(1014, this);
    mAgreePath = makeLine(1015, this);
    mNewsPath = makeLine(1016, this);
    mAccountDirPath = makeLine(1017, this);
    mLogPath = makeLine(1020, this);
    mTrackers = makeLines(1018, this);
    // makeLines wraps by default; without wrapping, one row on screen is one line of the list.
    mTrackers->setLineWrapMode(QPlainTextEdit::NoWrap);
    mGreeting =
        makeCheck(QStringLiteral("挨拶しない人にはファイルリストの閲覧を許可しない。"), 1021, this);
    QPushButton* cancel = makeButton(QStringLiteral("キャンセル"), 2, this);
    QPushButton* apply = makeButton(QStringLiteral("設定"), 1, this);
    connect(cancel, &QPushButton::clicked, this, &CTabPage2::cancelRequested);
    connect(apply, &QPushButton::clicked, this, &CTabPage2::applyRequested);

    auto* server = new QFormLayout;
    server->addRow(kName, mName);
    server->addRow(kDescription, mDescription);
    server->addRow(kPort, mPort);
    server->addRow(kMaxUsers, mMaxUsers);
    server->addRow(kMaxDownloads, mMaxDownloads);
    server->addRow(kMaxUploads, mMaxUploads);
    server->addRow(kDownloadSpeed, withUnit(mDownloadSpeed, this));
    // The form knows the row by this wrapper, not by mUploadSpeed, so the pointer is kept for
    // hiding the row.
    QWidget* uploadSpeed = withUnit(mUploadSpeed, this);
    server->addRow(kUploadSpeed, uploadSpeed);
    // The upload speed is kept and written back, but uploads are not held to it.
    server->setRowVisible(uploadSpeed, false);

    auto* paths = new QGroupBox(QStringLiteral("パス"), this);
    auto* pathRows = new QFormLayout(paths);
    pathRows->addRow(kFilesPath, mFilesPath);
    pathRows->addRow(kAgreePath, mAgreePath);
    pathRows->addRow(kNewsPath, mNewsPath);
    pathRows->addRow(kAccountDirPath, mAccountDirPath);
    pathRows->addRow(kLogPath, mLogPath);

    auto* trackers = new QGroupBox(kTrackers, this);
    auto* trackerRows = new QVBoxLayout(trackers);
    trackerRows->addWidget(mTrackers);

    auto* right = new QVBoxLayout;
    right->addWidget(paths);
    right->addWidget(trackers, 1);
    auto* columns = new QHBoxLayout;
    columns->addLayout(server, 1);
    columns->addLayout(right, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(mGreeting, 1);
    buttons->addWidget(cancel);
    buttons->addWidget(apply);

    auto* page = new QVBoxLayout(this);
    page->addLayout(columns, 1);
    page->addLayout(buttons);
}

void CTabPage2::fill(const ServerConfig& config) {
    showText(*mName, config.name);
    showText(*mDescription, config.description);
    showNumber(*mPort, config.port);
    showNumber(*mMaxUsers, config.maxUsers);
    showNumber(*mMaxDownloads, config.maxDownloads);
    showNumber(*mMaxUploads, config.maxUploads);
    // Whole-number division: a stored speed that is no multiple of kSpeedUnit shows rounded down.
    // That is why read writes a speed back only after its field was edited.
    showNumber(*mDownloadSpeed, config.maxDownloadSpeed / kSpeedUnit);
    showNumber(*mUploadSpeed, config.maxUploadSpeed / kSpeedUnit);
    showText(*mFilesPath, config.filesPath);
    showText(*mAgreePath, config.agreePath);
    showText(*mNewsPath, config.newsPath);
    showText(*mAccountDirPath, config.accountDirPath);
    showText(*mLogPath, config.logPath);
    showLines(*mTrackers, trackerPageText(config.trackers));
    mGreeting->setChecked(config.greetingCheck);
}

// Goes on after a refusal, so edit can end up partly filled and hold filler zeros. The caller
// should use it only if no refusal was added.
void CTabPage2::read(SettingsEdit& edit, QStringList& refusals) const {
    edit.name = editedText(*mName, kName, refusals);
    edit.description = editedText(*mDescription, kDescription, refusals);
    // The field's range ends at 65535 and a refused value comes back as 0, so the cast loses
    // nothing.
    edit.port = static_cast<uint16_t>(numberValue(*mPort, kPort, refusals));
    edit.maxUsers = numberValue(*mMaxUsers, kMaxUsers, refusals);
    edit.maxDownloads = numberValue(*mMaxDownloads, kMaxDownloads, refusals);
    edit.maxUploads = numberValue(*mMaxUploads, kMaxUploads, refusals);
    edit.filesPath = editedText(*mFilesPath, kFilesPath, refusals);
    edit.agreePath = editedText(*mAgreePath, kAgreePath, refusals);
    edit.newsPath = editedText(*mNewsPath, kNewsPath, refusals);
    edit.accountDirPath = editedText(*mAccountDirPath, kAccountDirPath, refusals);
    edit.logPath = editedText(*mLogPath, kLogPath, refusals);
    // The test is for a value, not for text: an empty string still replaces the list, while
    // nullopt leaves edit.trackers alone.
    if (std::optional<std::string> text = editedLines(*mTrackers, kTrackers, refusals))
        edit.trackers = trackerListFromText(*text);
    // Checked before the modified mark, so an untouched speed that is out of range is refused too.
    uint32_t download = numberValue(*mDownloadSpeed, kDownloadSpeed, refusals);
    if (mDownloadSpeed->isModified())
        edit.maxDownloadSpeed = download * kSpeedUnit;
    uint32_t upload = numberValue(*mUploadSpeed, kUploadSpeed, refusals);
    // The field is in the hidden row, so normally the mark stays clear and edit.maxUploadSpeed is
    // left as it was.
    if (mUploadSpeed->isModified())
        edit.maxUploadSpeed = upload * kSpeedUnit;
    edit.greetingCheck = mGreeting->isChecked();
}
