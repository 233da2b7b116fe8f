/*
 * Looks up server texts by number in two maps, one holding CP932 for the wire and one UTF-8, both
 * filled from a single array of rows on the first lookup. Later calls only read the maps, and the
 * references returned stay good until the program ends.
 */
#include "protocol/MessageTable.h"

#include "protocol/Charset.h"

#include <map>
#include <utility>

namespace {

// Some rows are fragments: HLClient::nameNotice appends 200 or 204 to a user's name, so leading
// spaces and the missing subject belong to the text. Each id needs its own row, since emplace
// keeps the first and ignores a repeat.
const std::pair<int, const char*> kRows[] = {
    {102, "ログインできません。"},
    {103, "ユーザーが見つかりません。"},
    {104, "ニュースを読む権限がありません。"},
    {105, "ニュースを投稿する権限がありません。"},
    {106, "ユーザーが見つかりません。"},
    {107, "プライベートチャットに参加できません。"},
    {108, "チャットの権限がありません。"},
    {109, "アイテム削除権限がありません。"},
    {110, "フォルダ作成権限がありません。"},
    {111, "フォルダ作成に失敗しました。"},
    {112, "アイテムが存在しないか、開けません。"},
    {113, "ファイル閲覧権限がありません。"},
    {114, "アイテムのリネーム権限がありません。"},
    {115, "アイテムの移動権限がありません。"},
    {116, "ショートカット作成権限がありません。"},
    {117, "そのアイテムにアクセスする権限がありません。"},
    {118, "ダウンロード権限がありません。"},
    {119, "アップロード権限がないか、uploadフォルダ以外にアップロードする権限がありません。"},
    {120, "uploadフォルダ以外にアップロードする権限がありません。"},
    {121, "アカウント作成権限がありません。"},
    {122, "アカウント削除権限がありません。"},
    {123, "アカウント読み込み権限がありません。"},
    {124, "アカウント修正権限がありません。"},
    {125, "フォルダーダウンロード権限がありません。"},
    {126, "フォルダーアップロード権限がありません。"},
    {127, "プライベートチャット作成ができません。"},
    {128, "アイテム作成に失敗しました。"},
    {129, "アカウントが見つかりません。"},
    {130, "レート容量に達した為、強制切断されます。"},
    {131, "lnkファイルへのリネームはできません。"},
    {200, "さんは挨拶しないため、切断されました。"},
    {201, "まず挨拶して下さい。"},
    {202, "\r               << "},
    {203, " >>"},
    {204, " さんはflooding attackをした為、切断されました。"},
    {205, " さんは以下の理由によりBANされました。 : "},
    {206, "%s さんは %s さんをBANしようとしています。"},
    {207, "%s さんは %sさんをログアウトさせようとしています。"},
    {208, " さんはプライベートチャットを拒否しました。"},
    {209, " さんはプロクシーを使用しています。"},
    {210, " : アップロードが完了しました。"},
    {211, "速度 : "},
    {229, "ファイル名 : "},
    {230, "/sec"},
    {600, "アップロードが完了しました.\rファイル名 : "},
    {601, "速度 : "},
    {602, "/sec"},
};

struct Tables {
    std::map<int, std::string> wire;
    std::map<int, std::string> source;
    Tables() {
        for (const auto& [id, text] : kRows) {
            source.emplace(id, text);
            wire.emplace(id, toCP932(text));
        }
    }
};

const Tables& tables() {
    // A local static is built once even when several threads make the first call together.
    static const Tables instance;
    return instance;
}

// Lives at namespace scope because the lookups return it by reference.
const std::string kEmpty;

} // namespace

const std::string& MessageTable::text(int id) {
    const auto& wire = tables().wire;
    auto it = wire.find(id);
    // Both branches are const std::string lvalues, so the reference binds to the stored text and
    // not to a temporary.
    return it == wire.end() ? kEmpty : it->second;
}

const std::string& MessageTable::utf8(int id) {
    const auto& source = tables().source;
    auto it = source.find(id);
    return it == source.end() ? kEmpty : it->second;
}
