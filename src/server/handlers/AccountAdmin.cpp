#include "server/handlers/AccountAdmin.h"

#include "accounts/HLDataBase.h"
#include "protocol/HLPacket.h"
#include "protocol/HLProtocol.h"
#include "protocol/TextFields.h"
#include "server/HLClient.h"
#include "server/HLServer.h"
#include "storage/Log.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Logins, names and passwords are at most 31 bytes, as the account file keeps them.
constexpr size_t kMaxText = 31;
constexpr std::string_view kTaskError = "Task Error";

std::string fieldString(const HLField& field, bool isScrambled) {
    std::string text = field.fieldText(kMaxText);
    return isScrambled ? scrambled(text) : text;
}

// The last field with this id as text; empty when there is none.
std::string textField(const HLObjectList& fields, uint16_t id, bool isScrambled) {
    auto field = fields.lastField(id);
    return field ? fieldString(*field, isScrambled) : std::string();
}

// A missing or short access field stores no privilege at all.
AccessBits accessField(const HLObjectList& fields) {
    auto field = fields.lastField(FieldUserAccess);
    if (!field || field->length() < AccessBits::kSize)
        return {};
    return AccessBits::fromBytes(field->data(), AccessBits::kSize);
}

bool holdsAll(const HLClient& client, std::initializer_list<unsigned> bits) {
    for (unsigned bit : bits)
        if (!client.user().has(bit))
            return false;
    return true;
}

// Clients that send no version predate these two bits; accounts they write always get them.
void addVersionlessBits(const HLClient& client, AccessBits& access) {
    if (client.clientVersion() != 0)
        return;
    access.set(OpenChat);
    access.set(SendMessage);
}

void logAction(const HLClient& client, std::string_view action, const std::string& login) {
    std::string address;
    std::string name;
    logAccount(client.logSubject(address, name), action, login);
}

void addAccessField(HLObjectList& fields, const AccessBits& access) {
    fields.addField(FieldUserAccess, AccessBits::kSize, access.bytes());
}

// Nobody grants a privilege it does not hold, nor manages an account that holds one: a holder
// of the account privileges alone could otherwise make itself, or take over, an administrator.
bool mayGrant(const HLClient& client, const AccessBits& access) {
    return access.isWithin(client.user().account.access);
}

// The outcome of one delete or change.
enum class StepResult {
    Done,
    Missing, // no such account (text 129 where the transaction has it)
    Refused, // the caller may not do it ("Task Error")
    Failed,  // the store could not do it ("Task Error")
};

// Deletes the account named by the last FieldData or FieldUserLogin and disconnects its users.
StepResult deleteStep(HLClient& client, const HLObjectList& fields) {
    std::string login;
    for (const HLField& field : fields)
        if (field.id() == FieldData || field.id() == FieldUserLogin)
            login = fieldString(field, true);
    if (!HLDataBase::isValidLogin(login))
        return StepResult::Missing;
    HLDataBase& store = client.server().dataBase();
    Account existing;
    existing.login = login;
    if (!store.loadAccount(existing, false))
        return StepResult::Missing;
    if (!mayGrant(client, existing.access))
        return StepResult::Refused;
    // Without a trash the account stays: nothing is logged and nobody is disconnected.
    if (!store.deleteAccount(login))
        return StepResult::Failed;
    logAction(client, "Delete", login);
    client.server().disconnectLogin(login);
    return StepResult::Done;
}

// A create that the caller may make: Done when it was written or the account existed already
// (which leaves it untouched and still counts as done).
StepResult createStep(HLClient& client, const Account& account) {
    if (!mayGrant(client, account.access))
        return StepResult::Refused;
    switch (client.server().dataBase().createAccount(account)) {
    case StoreResult::Written:
    case StoreResult::Exists:
        logAction(client, "Create", account.login);
        return StepResult::Done;
    case StoreResult::Failed:
        return StepResult::Failed;
    default:
        return StepResult::Refused;
    }
}

// Changes an existing account; in a batch an account that does not exist is created instead.
// Missing when the request renames an account, names a refused login, or (outside a batch)
// names no existing account.
StepResult changeStep(HLClient& client, const HLObjectList& fields, bool inBatch) {
    std::string login = textField(fields, FieldUserLogin, true);
    if (auto previous = fields.lastField(FieldData)) {
        std::string previousLogin = fieldString(*previous, true);
        if (!previousLogin.empty() && previousLogin != login)
            return StepResult::Missing;
    }
    if (!HLDataBase::isValidLogin(login))
        return StepResult::Missing;

    Account account;
    account.login = login;
    // Shown to modern clients in UTF-8, so read back as they write text.
    account.name = client.readText(textField(fields, FieldUserName, false), kMaxFieldBytes).cp932;
    account.access = accessField(fields);
    // An empty password field empties the password; one whose first byte is zero is how a
    // client says "keep the password".
    bool withPassword = false;
    auto password = fields.lastField(FieldUserPassword);
    if (password && password->length() == 0) {
        withPassword = true;
    } else if (password && password->data()[0] != 0) {
        account.password = fieldString(*password, true);
        withPassword = true;
    }
    if (client.clientVersion() != 0 && !password)
        withPassword = true;
    addVersionlessBits(client, account.access);
    if (!mayGrant(client, account.access))
        return StepResult::Refused;

    HLDataBase& store = client.server().dataBase();
    Account stored;
    stored.login = login;
    if (!store.loadAccount(stored, false))
        return inBatch ? createStep(client, account) : StepResult::Missing;
    if (!mayGrant(client, stored.access))
        return StepResult::Refused;
    switch (store.saveAccount(account, withPassword)) {
    case StoreResult::Written:
        break;
    case StoreResult::Missing:
        return inBatch ? createStep(client, account) : StepResult::Missing;
    default:
        // The online users keep the account as it still is on disk.
        return StepResult::Failed;
    }
    if (!store.loadAccount(stored, false))
        return StepResult::Failed;
    logAction(client, "Modify", login);
    client.server().applyAccountChange(stored);
    return StepResult::Done;
}

void replyToStep(HLClient& client, const HLPacket& request, StepResult result) {
    switch (result) {
    case StepResult::Done:
        client.sendEmptyReply(request);
        break;
    case StepResult::Missing:
        client.sendError(129, request);
        break;
    case StepResult::Refused:
    case StepResult::Failed:
        client.sendErrorText(kTaskError, request);
        break;
    }
}

} // namespace

void handleListAccounts(HLClient& client, HLPacket& request) {
    if (!client.user().has(ModifyAccount)) {
        client.sendError(123, request);
        return;
    }
    std::vector<Account> accounts = client.server().dataBase().listAccounts();
    HLPacket reply = HLPacket::makeReply(request, 0);
    reply.reserveFields(accounts.size(), accounts.size() * 80);
    // The names are texts for a person, in the client's form; logins are keys and keep their
    // bytes.
    const bool utf8 = client.takesUtf8();
    for (const Account& account : accounts) {
        HLObjectList summary;
        summary.addTextField(FieldUserName, utf8 ? cp932ForModern(account.name) : account.name);
        summary.addTextField(FieldUserLogin, account.login, true);
        if (!account.password.empty())
            summary.addTextField(FieldUserPassword, "x");
        addAccessField(summary, account.access);
        reply.addNestedRecord(FieldData, summary);
    }
    client.send(reply);
}

void handleUpdateAccounts(HLClient& client, HLPacket& request) {
    if (!holdsAll(client, {ModifyAccount, DeleteAccount, CreateAccount, ReadAccount})) {
        client.sendError(124, request);
        return;
    }
    for (const HLField& field : std::as_const(request)) {
        if (field.id() != FieldData)
            continue;
        HLObjectList entry;
        bool done = field.decodeNested(entry);
        if (done && entry.fieldCount() == 1)
            done = deleteStep(client, entry) == StepResult::Done;
        else if (done && entry.fieldCount() > 1)
            done = changeStep(client, entry, true) == StepResult::Done;
        // What was done before the failing entry stays done.
        if (!done) {
            client.sendErrorText(kTaskError, request);
            return;
        }
    }
    client.sendEmptyReply(request);
}

void handleNewAccount(HLClient& client, HLPacket& request) {
    if (!client.user().has(CreateAccount)) {
        client.sendError(121, request);
        return;
    }
    Account account;
    account.login = textField(request, FieldUserLogin, true);
    account.name = client.readText(textField(request, FieldUserName, false), kMaxFieldBytes).cp932;
    account.password = textField(request, FieldUserPassword, true);
    account.access = accessField(request);
    addVersionlessBits(client, account.access);
    // An existing account is left as it is and the request still succeeds.
    if (createStep(client, account) == StepResult::Done)
        client.sendEmptyReply(request);
    else
        client.sendErrorText(kTaskError, request);
}

void handleDeleteAccount(HLClient& client, HLPacket& request) {
    if (!client.user().has(DeleteAccount)) {
        client.sendError(122, request);
        return;
    }
    replyToStep(client, request, deleteStep(client, request));
}

void handleGetAccount(HLClient& client, HLPacket& request) {
    if (!client.user().has(ReadAccount)) {
        client.sendError(123, request);
        return;
    }
    // Unlike every other account transaction, this one names the login in plain text.
    Account account;
    account.login = textField(request, FieldUserLogin, false);
    if (!client.server().dataBase().loadAccount(account, false)) {
        client.sendError(129, request);
        return;
    }
    HLPacket reply = HLPacket::makeReply(request, 0);
    reply.addTextField(FieldUserLogin, account.login, true);
    reply.addTextField(FieldUserName, account.name);
    if (client.clientVersion() > 0 && !account.password.empty())
        reply.addTextField(FieldUserPassword, "x");
    addAccessField(reply, account.access);
    client.send(reply);
}

void handleSetAccount(HLClient& client, HLPacket& request) {
    if (!client.user().has(ModifyAccount)) {
        client.sendError(124, request);
        return;
    }
    replyToStep(client, request, changeStep(client, request, false));
}
