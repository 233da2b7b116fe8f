// The vocabulary of the Hotline wire: transaction ids and field ids.
#pragma once

#include <cstdint>

// Type word of every reply: flags 0, reply byte 1, transaction id 0.
constexpr uint32_t kReplyTypeWord = 0x00010000;

// Transaction ids. A request's type word equals its id (flags and reply byte are 0).
enum TranId : uint16_t {
    TranGetNews = 101,
    TranNewsPosted = 102,
    TranPostNews = 103,
    TranServerMessage = 104,
    TranChatSend = 105,
    TranChatMessage = 106,
    TranLogin = 107,
    TranSendMessage = 108,
    TranShowAgreement = 109,
    TranDisconnectUser = 110,
    TranInviteNewChat = 112,
    TranInviteToChat = 113,
    TranRejectChatInvite = 114,
    TranJoinChat = 115,
    TranLeaveChat = 116,
    TranChatUserJoined = 117,
    TranChatUserLeft = 118,
    TranChatSubjectChanged = 119,
    TranSetChatSubject = 120,
    TranAgreed = 121,
    TranGetFileList = 200,
    TranDownloadFile = 202,
    TranUploadFile = 203,
    TranDeleteFile = 204,
    TranNewFolder = 205,
    TranGetFileInfo = 206,
    TranSetFileInfo = 207,
    TranMoveFile = 208,
    TranMakeFileAlias = 209,
    TranDownloadFolder = 210,
    TranQueuePosition = 211,
    TranDownloadBanner = 212,
    TranUploadFolder = 213,
    TranGetUserList = 300,
    TranUserChanged = 301,
    TranUserLeft = 302,
    TranGetUserInfo = 303,
    TranSetUserInfo = 304,
    TranListAccounts = 348,
    TranUpdateAccounts = 349,
    TranNewAccount = 350,
    TranDeleteAccount = 351,
    TranGetAccount = 352,
    TranSetAccount = 353,
    TranUserAccess = 354,
    TranBroadcast = 355,
    // Threaded news: bundles hold bundles and categories, categories hold articles.
    TranGetNewsCategories = 370,
    TranGetNewsArticles = 371,
    TranDeleteNewsItem = 380,
    TranNewNewsBundle = 381,
    TranNewNewsCategory = 382,
    TranGetNewsArticle = 400,
    TranPostNewsArticle = 410,
    TranDeleteNewsArticle = 411,
    TranKeepAlive = 500,
};

// Field ids. The comment gives the encoding; [n] is the width the server writes an integer with.
enum FieldId : uint16_t {
    FieldErrorText = 100,       // text
    FieldData = 101,            // text; nested record or scrambled text in account transactions
    FieldUserName = 102,        // text
    FieldUserId = 103,          // integer [2]
    FieldUserIcon = 104,        // integer [2]
    FieldUserLogin = 105,       // scrambled text
    FieldUserPassword = 106,    // scrambled text
    FieldTransferRef = 107,     // integer [4]
    FieldTransferSize = 108,    // integer [4]
    FieldChatOptions = 109,     // integer
    FieldUserAccess = 110,      // 8 bytes of access bits
    FieldUserFlags = 112,       // integer [2]
    FieldOptions = 113,         // presence
    FieldChatId = 114,          // integer [4]
    FieldChatSubject = 115,     // text
    FieldWaitingCount = 116,    // integer [4]
    FieldBannerType = 152,      // integer [2]: the banner's BannerType
    FieldNoAgreement = 154,     // integer [2]: 1, there is no agreement
    FieldVersion = 160,         // integer [4]
    FieldBannerId = 161,        // integer [2]
    FieldServerName = 162,      // text
    FieldFileListEntry = 200,   // record
    FieldFileName = 201,        // text
    FieldFilePath = 202,        // file path
    FieldResumeData = 203,      // resume data
    FieldTransferOptions = 204, // presence
    FieldFileTypeCode = 205,    // four-character code
    FieldFileCreatorCode = 206, // four-character code
    FieldFileSize = 207,        // integer [4]
    FieldFileCreateDate = 208,  // record (8 bytes)
    FieldFileModifyDate = 209,  // record (8 bytes)
    FieldFileComment = 210,     // text
    FieldFileNewName = 211,     // text
    FieldFileNewPath = 212,     // file path
    FieldFileTypeString = 213,  // four-character code
    FieldQuotedMessage = 214,   // text
    FieldAutomaticResponse = 215, // text
    FieldFolderItemCount = 220, // integer [4]
    FieldUserListEntry = 300,   // record: id, icon, flags, name length, name, two zero bytes
    // Threaded news.
    FieldNewsArticleList = 321,  // record: the articles of a category
    FieldNewsCategoryName = 322, // text
    FieldNewsCategoryEntry = 323, // record: one bundle or category of a bundle
    FieldNewsPath = 325,         // news path: count, then per element 0, 0, length, name
    FieldNewsArticleId = 326,    // integer [4]
    FieldNewsFlavor = 327,       // text: "text/plain"
    FieldNewsTitle = 328,        // text
    FieldNewsPoster = 329,       // text
    FieldNewsDate = 330,         // record (8 bytes)
    FieldNewsPrevious = 331,     // integer [4]: 0 for none
    FieldNewsNext = 332,         // integer [4]
    FieldNewsArticleData = 333,  // text: the article
    FieldNewsArticleFlags = 334, // integer [4]
    FieldNewsParent = 335,       // integer [4]
    FieldNewsFirstReply = 336,   // integer [4]
    FieldNewsRecursive = 337,    // integer: 1, the article's replies go too
    FieldCapabilities = 496,    // integer of 2, 4 or 8 bytes: capability bits
    // Beside the clamped 32-bit sizes, for sessions granted large files (SizeFields.h).
    FieldFileSize64 = 497,      // integer [8]
    FieldOffset64 = 498,        // integer [8]
    FieldTransferSize64 = 499,  // integer [8]
    FieldFolderCount64 = 500,   // integer [8]: a folder's item count
};
