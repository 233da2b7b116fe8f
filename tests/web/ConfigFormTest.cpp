#include "web/ConfigForm.h"

#include "protocol/Charset.h"
#include "web/WebPages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ConfigForm, IntegersReadWithAutomaticBaseAndSaturate) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"42", 42},
        {"  7", 7},
        {"+9", 9},
        {"0x1F", 31},
        {"0X1f", 31},
        {"0755", 493},
        {"08", 0}, // octal stops at the 8
        {"0x", 0}, // a zero followed by an x
        {"0xg", 0},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"70000", 70000},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"99999999999999999999999", 4294967295u},
        {"0x1FFFFFFFF", 4294967295u},
        {"-1", 0},
        {"-4294967295", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formInteger(c.text), c.value) << '"' << c.text << '"';
}

TEST(ConfigForm, TrackerListTakesAddressAndPasswordPerLine) {
    using List = std::vector<TrackerEntry>;
    struct Case {
        const char* text;
        List trackers;
    } cases[] = {
        {"one.test:pw\r\ntwo.test", {{"one.test", "pw"}, {"two.test", ""}}},
        {":word", {{"word", ""}}},
        {"a.test:b:c", {{"a.test", "b"}}},
        {"a.test::pw", {{"a.test", "pw"}}},
        {"x\ry\nz\r\n\r\n", {{"x", ""}, {"y", ""}, {"z", ""}}},
        {":::", {{":::", ""}}},
        {"\n\r\n", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formTrackerList(c.text), c.trackers) << '"' << c.text << '"';
}

FormValues formOf(std::vector<std::pair<std::string, std::string>> values) {
    FormValues form;
    for (auto& [name, value] : values)
        form.add(std::move(name), std::move(value));
    return form;
}

ServerConfig shownConfig() {
    ServerConfig c;
    c.name = "Old \xff name"; // bytes that are not CP932: shown with a replacement
    c.port = 5500;
    c.idleTime = 90; // shown as 1 minute
    c.banTime = 3600;
    c.dirPermissions = 0777;
    c.dbReadOnly = true;
    c.dbPassword = "kept";
    c.trackers = {{"one.test", "pw"}};
    return c;
}

// The form exactly as configPage shows shownConfig(), as a browser posts it back.
FormValues unchangedForm(const ServerConfig& c) {
    FormValues form;
    form.add("serverName", cp932ToUtf8(c.name));
    form.add("serverDescription", c.description);
    form.add("serverPort", std::to_string(c.port));
    form.add("maxUsers", std::to_string(c.maxUsers));
    form.add("idleTimeout", std::to_string(c.idleTime / 60));
    form.add("banTimeout", std::to_string(c.banTime / 60));
    form.add("dirPermissions", "0777");
    form.add("databasePassword", "");
    form.add("databaseReadOnly", "1");
    form.add("socksDetectLevel", "0");
    form.add("trackerList", trackerListText(c.trackers));
    return form;
}

TEST(ConfigForm, AFormPostedBackUnchangedChangesNothing) {
    ConfigFormResult result = readConfigForm(unchangedForm(shownConfig()), shownConfig());
    EXPECT_EQ(result.edit, ConfigEdit{});
    EXPECT_TRUE(result.refused.empty());

    ServerConfig after = shownConfig();
    applyConfigEdit(after, result.edit);
    EXPECT_EQ(after, shownConfig()); // the name keeps its exact bytes, idle time its 90 s
}

TEST(ConfigForm, PostedValuesBecomeSettings) {
    struct Case {
        const char* field;
        const char* value;
        void (*check)(const ServerConfig&);
    } cases[] = {
        {"serverPort", "70000", [](const ServerConfig& c) { EXPECT_EQ(c.port, 65535); }},
        {"serverPort", "0x15B3", [](const ServerConfig& c) { EXPECT_EQ(c.port, 5555); }},
        {"banTimeout", "5", [](const ServerConfig& c) { EXPECT_EQ(c.banTime, 300u); }},
        {"idleTimeout", "abc", [](const ServerConfig& c) { EXPECT_EQ(c.idleTime, 0u); }},
        {"idleTimeout", "99999999",
         [](const ServerConfig& c) { EXPECT_EQ(c.idleTime, UINT32_MAX); }},
        {"dirPermissions", "0755",
         [](const ServerConfig& c) { EXPECT_EQ(c.dirPermissions, 493u); }},
        {"filePermissions", "420",
         [](const ServerConfig& c) { EXPECT_EQ(c.filePermissions, 0644u); }},
        {"socksDetectLevel", "2", [](const ServerConfig& c) { EXPECT_EQ(c.socksDetect, 2); }},
        {"socksDetectLevel", "300", [](const ServerConfig& c) { EXPECT_EQ(c.socksDetect, 2); }},
        {"databaseReadOnly", "", [](const ServerConfig& c) { EXPECT_FALSE(c.dbReadOnly); }},
        {"databasePassword", "new", [](const ServerConfig& c) { EXPECT_EQ(c.dbPassword, "new"); }},
        {"serverName", "a\"b<c>&d", [](const ServerConfig& c) { EXPECT_EQ(c.name, "a\"b<c>&d"); }},
        {"serverName", "\xE3\x83\x9F\xE3\x82\xAF", // "ミク" in UTF-8
         [](const ServerConfig& c) { EXPECT_EQ(c.name, "\x83\x7e\x83\x4e"); }},
        {"trackerList", "", [](const ServerConfig& c) { EXPECT_TRUE(c.trackers.empty()); }},
        {"trackerList", "\xE3\x81\x82.test:pw\r\n:solo",
         [](const ServerConfig& c) {
             EXPECT_EQ(c.trackers,
                       (std::vector<TrackerEntry>{{"\x82\xa0.test", "pw"}, {"solo", ""}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + "=" + c.value);
        FormValues form = formOf({{c.field, c.value}});
        if (std::string(c.field) != "databaseReadOnly")
            form.add("databaseReadOnly", "1"); // ticked as shown
        ConfigFormResult result = readConfigForm(form, shownConfig());
        EXPECT_TRUE(result.refused.empty());
        ServerConfig after = shownConfig();
        applyConfigEdit(after, result.edit);
        c.check(after);
    }
}

TEST(ConfigForm, AnUntickedBoxClearsTheFlagAndAbsentFieldsStayAlone) {
    ConfigFormResult result = readConfigForm(formOf({{"serverPort", "5500"}}), shownConfig());
    ConfigEdit expected;
    expected.dbReadOnly = false;
    EXPECT_EQ(result.edit, expected);
}

TEST(ConfigForm, TheFirstOfADuplicatedVariableWins) {
    FormValues form = formOf({{"maxUsers", "7"}, {"maxUsers", "9"}, {"databaseReadOnly", "1"}});
    EXPECT_EQ(readConfigForm(form, shownConfig()).edit.maxUsers, 7u);
}

TEST(ConfigForm, ValuesWithoutACP932FormOrWithLineBreaksAreRefused) {
    FormValues form = formOf({
        {"serverName", "\xF0\x9F\x98\x80"},           // an emoji: no CP932 form
        {"serverDescription", "two\r\nlines"},        // would break the profile line
        {"logsPath", "\xC3\x28"},                     // not UTF-8 at all
        {"trackerList", "ok.test\n\xF0\x9F\x98\x80"}, // one bad entry refuses the list
        {"maxUsers", "60"},
        {"databaseReadOnly", "1"},
    });
    ConfigFormResult result = readConfigForm(form, shownConfig());
    EXPECT_EQ(result.refused, (std::vector<std::string>{"serverName", "serverDescription",
                                                        "logsPath", "trackerList"}));
    ConfigEdit expected;
    expected.maxUsers = 60;
    EXPECT_EQ(result.edit, expected);
}

TEST(ConfigForm, MinutesAndOctalAreShownAgainAsEntered) {
    FormValues form =
        formOf({{"banTimeout", "5"}, {"dirPermissions", "0755"}, {"databaseReadOnly", "1"}});
    ServerConfig after = shownConfig();
    applyConfigEdit(after, readConfigForm(form, shownConfig()).edit);
    WebAccount admin{"admin", "Admin", {}};
    admin.access.set(ModifyAccount);
    std::string page = configPage(admin, after);
    EXPECT_NE(page.find("name=banTimeout size=3 value=\"5\"> minutes"), std::string::npos);
    EXPECT_NE(page.find("name=dirPermissions size=5 value=\"0755\""), std::string::npos);
}

} // namespace
