#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The variables of one request, from its query string and its url-encoded body, URL-decoded and
// in the order they came. A variable given twice reads as its first value.
class FormValues {
public:
    void add(std::string name, std::string value) {
        mValues.emplace_back(std::move(name), std::move(value));
    }

    // The first value of name, or null when the request did not send it.
    const std::string* find(std::string_view name) const {
        for (const auto& [n, v] : mValues)
            if (n == name)
                return &v;
        return nullptr;
    }

    bool has(std::string_view name) const { return find(name) != nullptr; }

    // Every variable, in the order they came.
    const std::vector<std::pair<std::string, std::string>>& all() const { return mValues; }

private:
    std::vector<std::pair<std::string, std::string>> mValues;
};
