// Threaded-news wire pieces for tests, written out by hand: hex dumps, paths and a reader of the
// article list, so that expectations do not lean on the encoders they check.
#pragma once

#include "support/WireBytes.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace newsbytes {

// "00 01 0A" and the like; anything that is not two hex digits is skipped.
inline std::string hex(const std::string& dump) {
    std::string out;
    std::istringstream in(dump);
    std::string token;
    while (in >> token)
        if (token.size() == 2)
            out.push_back(static_cast<char>(std::strtoul(token.c_str(), nullptr, 16)));
    return out;
}

// A field 325.
inline std::string path(std::initializer_list<std::string> names) {
    std::string out = wirebytes::u16(static_cast<unsigned>(names.size()));
    for (const std::string& name : names)
        out += std::string(2, '\0') + static_cast<char>(name.size()) + name;
    return out;
}

struct ListedArticle {
    uint32_t id = 0, parent = 0, flags = 0;
    std::string date, title, poster, flavor;
    uint16_t size = 0;
};

struct ArticleList {
    uint32_t count = 0;
    std::string name;
    std::vector<ListedArticle> articles;
    bool complete = false; // every announced article read, nothing left over
};

inline ArticleList readArticleList(const std::string& d) {
    ArticleList list;
    size_t at = 0;
    auto need = [&](size_t n) { return d.size() - at >= n; };
    auto u32 = [&] {
        uint32_t v = static_cast<uint8_t>(d[at]) << 24 | static_cast<uint8_t>(d[at + 1]) << 16 |
                     static_cast<uint8_t>(d[at + 2]) << 8 | static_cast<uint8_t>(d[at + 3]);
        at += 4;
        return v;
    };
    auto pstring = [&](std::string& out) {
        if (!need(1))
            return false;
        size_t n = static_cast<uint8_t>(d[at++]);
        if (!need(n))
            return false;
        out = d.substr(at, n);
        at += n;
        return true;
    };
    std::string description;
    if (!need(8))
        return list;
    u32();
    list.count = u32();
    if (!pstring(list.name) || !pstring(description))
        return list;
    for (uint32_t i = 0; i < list.count; ++i) {
        ListedArticle a;
        if (!need(22))
            return list;
        a.id = u32();
        a.date = d.substr(at, 8);
        at += 8;
        a.parent = u32();
        a.flags = u32();
        unsigned flavors = static_cast<uint8_t>(d[at]) << 8 | static_cast<uint8_t>(d[at + 1]);
        at += 2;
        if (flavors != 1 || !pstring(a.title) || !pstring(a.poster) || !pstring(a.flavor) ||
            !need(2))
            return list;
        a.size = static_cast<uint16_t>(static_cast<uint8_t>(d[at]) << 8 |
                                       static_cast<uint8_t>(d[at + 1]));
        at += 2;
        list.articles.push_back(a);
    }
    list.complete = at == d.size();
    return list;
}

} // namespace newsbytes
