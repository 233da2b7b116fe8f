/*
 * Builds the answer texts from message-table entries joined with measured values, wraps them as
 * notices, and puts a finished text into the chat packet. The text builders send nothing
 * themselves; an answer of several lines is several notices joined in one string.
 */
#include "commands/CommandReplies.h"

#include "files/SizeText.h"
#include "protocol/HLProtocol.h"
#include "protocol/MessageTable.h"
#include "transfers/RateTable.h"

#include <limits>
#include <sys/statvfs.h>

HLPacket commandReplyLine(const std::string& text) {
    HLPacket line(TranChatMessage);
    line.addTextField(FieldData, text);
    return line;
}

std::string commandNotice(int textId) {
    return wrapNotice(MessageTable::text(textId));
}

std::optional<uint64_t> freeDiskBytes(const std::string& path) {
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0)
        return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for privileged users:
    // 1000 blocks of 4096 give 4096000. The cast comes before the product so that it is computed
    // in 64 bits.
    return static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
}

std::string diskFreeReply(std::optional<uint64_t> freeBytes) {
    return wrapNotice(MessageTable::text(214) + sizeText(freeBytes.value_or(0)) +
                      MessageTable::text(215));
}

std::string netStatReply(std::string_view counts) {
    std::string text = MessageTable::text(222);
    text += counts;
    text += MessageTable::text(223);
    return wrapNotice(text);
}

std::string rateReply(bool useRate, const RatioStore& ratios, std::string_view login) {
    if (!useRate)
        return commandNotice(224);
    const int32_t factor = ratios.rateFactor(login);
    // This return also keeps zero out of the division below and a negative factor out of the
    // unsigned cast.
    if (factor <= 0) // -1: the login is not limited; the table never holds 0
        return commandNotice(225);
    const uint64_t credit = ratios.readCredit(login).credit.value_or(0);
    // A product past 64 bits shows the largest size, never a wrapped one.
    const uint64_t factor64 = static_cast<uint64_t>(factor);
    // The test divides because the product itself could already have wrapped. With factor 3 the
    // largest credit still multiplied is 6148914691236517205; one more shows the maximum.
    const uint64_t allowance = credit > std::numeric_limits<uint64_t>::max() / factor64
                                   ? std::numeric_limits<uint64_t>::max()
                                   : credit * factor64;
    return wrapNotice(MessageTable::text(226) + std::to_string(factor)) +
           wrapNotice(MessageTable::text(227) + sizeText(allowance) + MessageTable::text(228));
}

std::string helpReply() {
    std::string text;
    // The ids stand in display order, not numeric order: 232 closes the answer.
    for (int id : {231, 233, 234, 232})
        text += commandNotice(id);
    return text;
}
