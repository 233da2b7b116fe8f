#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

enum class NewsItemKind { Bundle = 2, Category = 3 }; // the type words of the 323 entries

// The tree as the web page and the window show it, every text in UTF-8.
struct NewsTreeArticle {
    uint32_t id = 0, parent = 0;
    time_t posted = 0;
    std::string title, poster;
};
struct NewsTreeItem {
    NewsItemKind kind = NewsItemKind::Bundle;
    std::string name;
    uint32_t articleCount = 0;
    std::vector<NewsTreeItem> children;    // of a bundle, in creation order
    std::vector<NewsTreeArticle> articles; // of a category: the newest, oldest first
};

// One line of a category's threads as a reader sees them.
struct ThreadLine {
    size_t article; // index into the category's articles
    size_t depth;   // 0: it starts a thread (or its parent is not among the articles)
};

// The articles (oldest first) as threads: each thread start followed by its replies, each reply
// under its parent, in the order they came.
std::vector<ThreadLine> threadLines(const std::vector<NewsTreeArticle>& articles);
