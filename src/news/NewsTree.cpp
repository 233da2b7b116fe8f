/*
 * Puts a flat article list into reading order: replies are first filed under their parent's index,
 * then the threads are walked depth first with an explicit stack.
 */
#include "news/NewsTree.h"

#include <map>

std::vector<ThreadLine> threadLines(const std::vector<NewsTreeArticle>& articles) {
    std::map<uint32_t, size_t> indexOf;
    for (size_t i = 0; i < articles.size(); ++i)
        indexOf.emplace(articles[i].id, i);
    std::vector<std::vector<size_t>> replies(articles.size());
    std::vector<size_t> starts;
    for (size_t i = 0; i < articles.size(); ++i) {
        auto parent = indexOf.find(articles[i].parent);
        // A reply comes after its parent, so a parent of a later index is no parent.
        if (articles[i].parent != 0 && parent != indexOf.end() && parent->second < i)
            replies[parent->second].push_back(i);
        else
            starts.push_back(i);
    }
    std::vector<ThreadLine> lines;
    // A stack, filled in reverse so that the earliest article pops first: ids 1, 2 (parent 1), 3,
    // 4 (parent 1) come out as 1, 2, 4, 3. Parents have lower indexes than their replies, so no
    // cycle can form.
    std::vector<ThreadLine> pending;
    for (auto start = starts.rbegin(); start != starts.rend(); ++start)
        pending.push_back({*start, 0});
    while (!pending.empty()) {
        ThreadLine line = pending.back();
        pending.pop_back();
        lines.push_back(line);
        const auto& under = replies[line.article];
        for (auto reply = under.rbegin(); reply != under.rend(); ++reply)
            pending.push_back({*reply, line.depth + 1});
    }
    return lines;
}
