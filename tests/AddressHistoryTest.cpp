#include <gtest/gtest.h>

#include "options/AddressHistory.h"

TEST(AddressHistory, TheFirstEntryThatBeginsWithTheTextInAnyCase) {
    const std::vector<std::string> history = {"10.0.0.5", "host.example:26000", "Host.other"};
    const std::pair<std::string, std::optional<size_t>> cases[] = {
        {"host", 1},
        {"HOST.O", 2},
        {"10.0.0.5", 0},
        {"10.0.0.50", std::nullopt},  // longer than the entry it begins like
        {"192.168.1.9", std::nullopt},
        {"", 0},  // the empty text begins every entry
    };
    for (const auto& [text, match] : cases)
        EXPECT_EQ(kv::HistoryMatch(history, text), match) << text;
    EXPECT_EQ(kv::HistoryMatch({}, ""), std::nullopt);
}
