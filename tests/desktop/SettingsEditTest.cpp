#include "SettingsEdit.h"

#include <gtest/gtest.h>

namespace {

TEST(SettingsEditTest, TrackerTextReadsAsTheWebFormReadsItWithoutBlankLines) {
    struct Case {
        const char* text;
        std::vector<TrackerEntry> expected;
    } cases[] = {
        {"", {}},
        {" ", {}},
        {"\r\n \r\n\r\n", {}},
        {"127.0.0.2", {{"127.0.0.2", ""}}},
        {"127.0.0.2:pw\r127.0.0.3:\n 127.0.0.4:a:b",
         {{"127.0.0.2", "pw"}, {"127.0.0.3", ""}, {" 127.0.0.4", "a"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trackerListFromText(c.text), c.expected) << c.text;
}

TEST(SettingsEditTest, PageTextOfTheListReadsBackAsTheList) {
    std::vector<TrackerEntry> list{{"127.0.0.2", "pw"}, {"", "lost"}, {"127.0.0.3", ""}};
    EXPECT_EQ(trackerPageText(list), "127.0.0.2:pw\r\n127.0.0.3:\r\n");
    EXPECT_EQ(trackerListFromText(trackerPageText(list)),
              (std::vector<TrackerEntry>{{"127.0.0.2", "pw"}, {"127.0.0.3", ""}}));
}

TEST(SettingsEditTest, WhatWasNotEditedKeepsItsBytes) {
    ServerConfig config;
    config.name = "\x83\x65\x83\x58\x83\x67"; // CP932 bytes
    config.maxUploadSpeed = 10000;            // no multiple of 8192
    config.maxDownloadSpeed = 12345;
    config.trackers = {{"127.0.0.2", ""}};
    config.loginMessage = "hi\r\n";
    SettingsEdit edit;
    edit.port = 5600;
    edit.maxDownloadSpeed = 16 * kSpeedUnit;
    edit.commandCheck = true;
    ServerConfig expected = config;
    expected.port = 5600;
    expected.maxDownloadSpeed = 131072;
    expected.commandCheck = true;
    expected.maxUsers = expected.maxDownloads = expected.maxUploads = 0;
    edit.applyTo(config);
    EXPECT_EQ(config, expected);
}

} // namespace
